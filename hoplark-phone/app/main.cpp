// hoplark-phone: connects to a host as a phone would, sends lines, reads
// what the host sends and reports counts, timings and the close reason.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "address.h"
#include "bytes.h"
#include "test_phone.h"
#include "runtime.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: hoplark-phone --host ID --addr ADDRESS:PORT [--line TEXT]... [--echo] [--seconds N]\n"
    "                     [--expect-close REASON]\n"
    "  --host ID             the host's endpoint id (64 hexadecimal digits)\n"
    "  --addr ADDRESS:PORT   where the host's endpoint listens\n"
    "  --line TEXT           send TEXT and a line feed (repeatable)\n"
    "  --echo                end the stream after the lines and expect them back\n"
    "  --seconds N           read what the host sends for N seconds, then close\n"
    "  --expect-close REASON fail unless the host closes with code 0 and REASON\n";

struct Options {
  host::EndpointId host{};
  asio::ip::udp::endpoint addr;
  std::vector<std::string> lines;
  bool echo = false;
  int seconds = 0;
  std::optional<std::string> expect_close;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  bool have_host = false;
  bool have_addr = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (a == "--host") {
      auto v = value();
      auto bytes = v ? parse_hex(*v) : std::nullopt;
      if (!bytes || bytes->size() != 32) return std::nullopt;
      std::copy(bytes->begin(), bytes->end(), o.host.begin());
      have_host = true;
    } else if (a == "--addr") {
      auto v = value();
      auto ep = v ? phone::parse_socket_address(*v) : std::nullopt;
      if (!ep) return std::nullopt;
      o.addr = *ep;
      have_addr = true;
    } else if (a == "--line") {
      auto v = value();
      if (!v) return std::nullopt;
      o.lines.emplace_back(*v);
    } else if (a == "--echo") {
      o.echo = true;
    } else if (a == "--seconds") {
      auto v = value();
      if (!v) return std::nullopt;
      try {
        o.seconds = std::stoi(std::string(*v));
      } catch (...) {
        return std::nullopt;
      }
      if (o.seconds < 0) return std::nullopt;
    } else if (a == "--expect-close") {
      auto v = value();
      if (!v) return std::nullopt;
      o.expect_close = std::string(*v);
    } else {
      return std::nullopt;
    }
  }
  if (!have_host || !have_addr) return std::nullopt;
  return o;
}

// By reference: g++ 12 cannot copy a struct holding an array into a coroutine frame.
asio::awaitable<int> run(const Options& o) {
  auto host_id = o.host;
  phone::PhoneOptions options;
  auto connected = co_await phone::TestPhone::connect(host_id, o.addr, options);
  if (!connected) {
    say("connect: " + connected.error().to_string());
    co_return 1;
  }
  auto phone = *connected;
  say(fmt::format("connected as {} in {:.1f} ms", phone->id_text(),
                  std::chrono::duration<double, std::milli>(phone->stats().connect_time).count()));
  std::string sent;
  for (auto& line : o.lines) {
    if (auto r = co_await phone->send_line(line); !r) {
      say("send: " + r.error().to_string());
      co_return 1;
    }
    sent += line + "\n";
  }
  int status = 0;
  if (o.echo) {
    (void)phone->finish();
    auto back = co_await phone->read_to_end();
    if (!back) {
      say("read: " + back.error().to_string());
      co_return 1;
    }
    bool same = std::string(back->begin(), back->end()) == sent;
    say(fmt::format("read {} bytes back, {}", back->size(), same ? "the same" : "different"));
    if (!same) status = 1;
  }
  if (o.seconds > 0) {
    auto started = std::chrono::steady_clock::now();
    auto first = phone->stats().bytes_received;
    for (;;) {
      auto left = started + std::chrono::seconds(o.seconds) - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      auto read = phone->read_some(1 << 20);
      auto piece = co_await with_timeout(left, std::move(read));
      if (!piece) break;
      if (!*piece) {
        say("read: " + piece->error().to_string());
        break;
      }
      if ((*piece)->empty()) {
        say("the host ended the stream");
        break;
      }
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto got = phone->stats().bytes_received - first;
    say(fmt::format("read {} bytes in {:.1f} s ({:.2f} MB/s)", got, took, static_cast<double>(got) / took / 1e6));
    if (!phone->close_reason()) phone->close(0, "");
  }
  if (o.expect_close || o.echo) {
    auto reason = co_await phone->closed();
    say("closed: " + reason.text());
    if (o.expect_close && !(reason.kind == host::QuicCloseReason::Kind::PeerApplication && reason.code == 0 &&
                            reason.reason == *o.expect_close))
      status = 1;
  }
  say(fmt::format("sent {} lines ({} bytes), received {} bytes", phone->stats().lines_sent, phone->stats().bytes_sent,
                  phone->stats().bytes_received));
  co_await phone->shutdown();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fputs(std::string(kUsage).c_str(), stderr);
    return 2;
  }
  Runtime rt;
  return block_on(rt, run(*options));
}
