// The whole path of a UDP question through the relay's DNS service, from the
// socket read to the verdict (read the question, ask the rate limit, then
// build and send an answer, a truncated one, or nothing): processor time of
// the service's thread per question, for questions that are answered,
// dropped past the rate and let slip, each without a cookie, with a client
// cookie and with a made-up server cookie stamped now (what a forger sends
// to look proven).
//
// Each window of questions ends with a marker the service always answers
// (no question, a valid server cookie): its answer says that every question
// before it has been read. The markers' own cost is measured alone and taken
// off. Under valgrind (callgrind with --separate-threads=yes) each case is
// dumped twice, markers alone and markers with questions, so that the
// service thread's instructions per question are the difference.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
// Only for a run under callgrind; without valgrind's headers the bench
// times alone.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(label) (void)(label)
#endif
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "link/lookup/dns_record.h"
#include "link_testing/host_keys.h"
#include "relay/dns.h"
#include "relay_testing/dns_question.h"
#include "relay_testing/held_record.h"
#include "timing.h"

namespace {

using namespace hoplark;
using asio::ip::udp;

constexpr const char* kZone = "ids.relay.test.";
constexpr int kWindow = 64;

// A TXT question for `name` with EDNS, and a COOKIE option when `cookie` is
// not empty; with `name` empty, no question at all.
std::vector<std::uint8_t> question(const std::string& name, const std::vector<std::uint8_t>& cookie) {
  auto q = name.empty() ? relay::relay_testing::dns_no_question()
                        : relay::relay_testing::dns_question(name, LDNS_RR_TYPE_TXT);
  return relay::relay_testing::dns_with_opt(
      std::move(q), cookie.empty() ? std::vector<std::uint8_t>{} : relay::relay_testing::dns_cookie_option(cookie));
}

// Datagrams the kernel dropped for want of room in a socket's buffer.
long udp_receive_buffer_errors() {
  std::ifstream in("/proc/net/snmp");
  std::string line, head;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (names.empty()) {
      names = w;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < w.size(); ++i)
      if (names[i] == "RcvbufErrors") return std::stol(w[i]);
  }
  return -1;
}

struct Verdict {
  const char* what;
  std::uint32_t per_second;
  std::uint32_t slip;
};

struct Cookie {
  const char* what;
  enum { None, Client, MadeUp } kind;
};

class Service {
 public:
  Service(const relay::RecordSource& records, const Verdict& v) {
    relay::DnsServerOptions d;
    d.address = asio::ip::make_address("127.0.0.1");
    d.port = 0;
    d.zone = {kZone, 30, "relay.example."};
    d.rate.per_second = v.per_second;
    d.rate.slip = v.slip;
    dns_ = relay::DnsServer::start(io_.get_executor(), d, records).value();
    thread_ = std::thread([this] { io_.run(); });
    to_ = udp::endpoint(asio::ip::make_address("127.0.0.1"), dns_->port());
  }
  ~Service() {
    asio::post(io_, [this] { dns_->stop(); });
    thread_.join();
  }
  const udp::endpoint& at() const { return to_; }
  double cpu() { return static_cast<double>(bench::cpu_ns(bench::thread_clock(thread_.native_handle()))) * 1e-9; }
  // Callgrind's counters are the thread's own: they are zeroed and dumped
  // on the service's thread, between windows.
  void on_thread(const std::function<void()>& f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  asio::io_context io_;
  std::shared_ptr<relay::DnsServer> dns_;
  std::thread thread_;
  udp::endpoint to_;
};

// One asker and its marker socket.
class Asker {
 public:
  explicit Asker(const udp::endpoint& to)
      : to_(to), s_(io_, udp::endpoint(udp::v4(), 0)), m_(io_, udp::endpoint(udp::v4(), 0)) {
    // The marker's server cookie, fetched before the rate is spent.
    std::vector<std::uint8_t> client(8, 0x6d);
    m_.send_to(asio::buffer(question("", client)), to_);
    auto n = m_.receive(asio::buffer(buf_));
    marker_ = question("", relay::relay_testing::read_dns_answer(std::span(buf_.data(), n)).cookie);
    s_.non_blocking(true);
  }
  // Sends `windows` windows of `per_window` copies of `q`, each followed by
  // a marker, and waits for each marker's answer.
  void run(const std::vector<std::uint8_t>& q, int windows, int per_window) {
    for (int w = 0; w < windows; ++w) {
      for (int i = 0; i < per_window; ++i) s_.send_to(asio::buffer(q), to_);
      m_.send_to(asio::buffer(marker_), to_);
      m_.receive(asio::buffer(buf_));
      drain();
    }
  }
  std::size_t answers = 0, truncated = 0, answer_bytes = 0;

 private:
  void drain() {
    for (;;) {
      std::error_code ec;
      auto n = s_.receive(asio::buffer(buf_), 0, ec);
      if (ec) return;
      ++answers;
      answer_bytes = n;
      truncated += n >= 3 && (buf_[2] & 0x02) != 0;
    }
  }
  asio::io_context io_;
  udp::endpoint to_;
  udp::socket s_, m_;
  std::array<std::uint8_t, 4096> buf_{};
  std::vector<std::uint8_t> marker_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool under_valgrind = RUNNING_ON_VALGRIND;
  const std::string only = argc > 1 ? argv[1] : "";
  const auto key = link::link_testing::key_of(3);
  const auto id = ed25519_public_key(key.seed());
  const auto held = relay::relay_testing::record_for(key, 1'700'000'000'000, "https://relay.example./");
  const auto records = relay::relay_testing::holding(id, held);
  const auto name = link::dns_record_name(id, kZone);

  const Verdict verdicts[] = {
      {"answered", 1'000'000'000, 2},
      // Past a rate of one: with a slip of a billion every one is dropped,
      // with a slip of one every one goes truncated.
      {"dropped", 1, 1'000'000'000},
      {"slipped", 1, 1},
  };
  const Cookie cookies[] = {
      {"no cookie", Cookie::None}, {"client cookie", Cookie::Client}, {"made-up server cookie", Cookie::MadeUp}};
  const int windows = under_valgrind ? 40 : 160;
  const int rounds = under_valgrind ? 1 : 7;
  fmt::print("dns udp path: service thread's processor time per question (median of {} rounds of {} questions)\n",
             rounds, windows * kWindow);
  const long drops_before = udp_receive_buffer_errors();
  for (const auto& v : verdicts) {
    for (const auto& c : cookies) {
      auto label = fmt::format("{}, {}", v.what, c.what);
      if (!only.empty() && label.find(only) == std::string::npos) continue;
      std::vector<std::uint8_t> cookie;
      if (c.kind != Cookie::None) cookie.assign(8, 0xc1);
      if (c.kind == Cookie::MadeUp) {
        // Version 1, reserved, the time now, and eight bytes no secret made.
        cookie.insert(cookie.end(), {1, 0, 0, 0});
        append_be32(cookie, static_cast<std::uint32_t>(system_clock()->unix_seconds()));
        cookie.insert(cookie.end(), {0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15});
      }
      const auto q = question(name, cookie);
      Service service(records, v);
      Asker asker(service.at());
      std::vector<double> per_question;
      for (int round = 0; round < rounds; ++round) {
        if (under_valgrind) service.on_thread([] { CALLGRIND_ZERO_STATS; });
        auto t0 = service.cpu();
        asker.run(q, windows, 0);
        auto t1 = service.cpu();
        if (under_valgrind) {
          auto dump = fmt::format("{}: markers", label);
          service.on_thread([&] { CALLGRIND_DUMP_STATS_AT(dump.c_str()); });
        }
        asker.run(q, windows, kWindow);
        auto t2 = service.cpu();
        if (under_valgrind) {
          auto dump = fmt::format("{}: markers and {} questions", label, windows * kWindow);
          service.on_thread([&] { CALLGRIND_DUMP_STATS_AT(dump.c_str()); });
        }
        per_question.push_back(((t2 - t1) - (t1 - t0)) / (windows * kWindow));
      }
      fmt::print("  {:<40} {:6.2f} us a question ({} answers, {} truncated, last {} bytes; question {} bytes)\n", label,
                 bench::percentile(per_question, 50) * 1e6, asker.answers, asker.truncated, asker.answer_bytes,
                 q.size());
    }
  }
  const long drops_after = udp_receive_buffer_errors();
  if (drops_before >= 0 && drops_after != drops_before)
    fmt::print("  (the kernel dropped {} datagrams for want of buffer room: the figures are off)\n",
               drops_after - drops_before);
  return 0;
}
