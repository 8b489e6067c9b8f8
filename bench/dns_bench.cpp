// The relay's DNS answers over UDP on one thread: a client on loopback keeps
// a window of questions in flight (the TXT record of a held id, with EDNS and
// a DNS cookie, as a resolver asks) and counts the answers a second the
// service's one thread gives back; and the same answer built in-process,
// without sockets, for what the answer itself costs.
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "link/lookup/dns_record.h"
#include "link_testing/host_keys.h"
#include "relay/dns.h"
#include "relay_testing/dns_question.h"
#include "relay_testing/held_record.h"
#include "timing.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;
using asio::ip::udp;
using Steady = std::chrono::steady_clock;

constexpr const char* kZone = "ids.relay.test.";
constexpr int kWindow = 32;
constexpr auto kRun = 3s;
constexpr std::size_t kMaxAnswers = 20'000'000;

// A TXT question for `name` with an OPT record carrying a COOKIE option.
std::vector<std::uint8_t> question(const std::string& name, const std::vector<std::uint8_t>& cookie) {
  return relay::relay_testing::dns_with_opt(relay::relay_testing::dns_question(name, LDNS_RR_TYPE_TXT, false, 0),
                                            relay::relay_testing::dns_cookie_option(cookie));
}

}  // namespace

int main() {
  const auto key = link::link_testing::key_of(3);
  const auto id = ed25519_public_key(key.seed());
  const auto held = relay::relay_testing::record_for(key, 1'700'000'000'000, "https://relay.example./");
  const auto records = relay::relay_testing::holding(id, held);
  const auto name = link::dns_record_name(id, kZone) + ".";

  asio::io_context io;
  relay::DnsServerOptions d;
  d.address = asio::ip::make_address("127.0.0.1");
  d.port = 0;
  d.zone = {kZone, 30, "relay.example."};
  // The client is one source asking as fast as it can: the benchmark
  // measures the answers, not the rate limit.
  d.rate.per_second = 1'000'000'000;
  auto dns = relay::DnsServer::start(io.get_executor(), d, records).value();
  std::thread service([&io] { io.run(); });

  asio::io_context cio;
  udp::socket s(cio, udp::endpoint(udp::v4(), 0));
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), dns->port());
  std::array<std::uint8_t, 4096> buf{};
  // One exchange for the server cookie, as a resolver's first question.
  std::vector<std::uint8_t> cookie(8, 0x42);
  s.send_to(asio::buffer(question(name, cookie)), to);
  auto first = s.receive(asio::buffer(buf));
  auto got = relay::relay_testing::read_dns_answer(std::span(buf.data(), first)).cookie;
  if (got.size() > 8) cookie = got;
  const auto q = question(name, cookie);
  std::size_t answer_size = 0;
  s.non_blocking(true);

  std::size_t sent = 0, answers = 0;
  auto start = Steady::now();
  auto deadline = start + kRun;
  for (int i = 0; i < kWindow; ++i, ++sent) s.send_to(asio::buffer(q), to);
  auto last_answer = Steady::now();
  while (Steady::now() < deadline && answers < kMaxAnswers) {
    std::error_code ec;
    auto n = s.receive(asio::buffer(buf), 0, ec);
    if (!ec) {
      ++answers;
      answer_size = n;
      last_answer = Steady::now();
      s.send_to(asio::buffer(q), to, 0, ec);
      ++sent;
      continue;
    }
    // A question or answer lost on the way: the window is refilled.
    if (Steady::now() - last_answer > 50ms) {
      for (int i = 0; i < kWindow; ++i, ++sent) s.send_to(asio::buffer(q), to, 0, ec);
      last_answer = Steady::now();
    }
  }
  double secs = bench::seconds_since(start);
  asio::post(io, [&] { dns->stop(); });
  service.join();
  fmt::print("dns udp: {:.0f} answers/s on one thread ({} answers of {} bytes to questions of {} bytes, {} sent)\n",
             static_cast<double>(answers) / secs, answers, answer_size, q.size(), sent);

  auto zone = relay::DnsZone::make(d.zone).value();
  double built = bench::rate(1000, [&] {
    std::size_t total = 0;
    for (int i = 0; i < 1000; ++i) total += relay::answer_dns_query(q, zone, records, relay::DnsTransport::Tcp)->size();
    return total;
  });
  fmt::print("dns answer built in-process: {:.0f} answers/s\n", built);
  return 0;
}
