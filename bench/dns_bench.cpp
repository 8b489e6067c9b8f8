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

#include "link/address/address_record.h"
#include "link/lookup/dns_record.h"
#include "relay/dns.h"
#include "timing.h"

#include <ldns/ldns.h>

namespace {

using namespace hoplark;
using namespace std::chrono_literals;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr const char* kZone = "ids.relay.test.";
constexpr int kWindow = 32;
constexpr auto kRun = 3s;
constexpr std::size_t kMaxAnswers = 20'000'000;

// A question for `name` with an OPT record carrying a COOKIE option.
std::vector<std::uint8_t> question(const std::string& name, const std::vector<std::uint8_t>& cookie) {
  ldns_pkt* q = nullptr;
  ldns_pkt_query_new_frm_str(&q, name.c_str(), LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN, LDNS_RD);
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  ldns_pkt2wire(&buf, q, &size);
  std::vector<std::uint8_t> out(buf, buf + size);
  std::free(buf);
  ldns_pkt_free(q);
  std::vector<std::uint8_t> opt = {0,
                                   0,
                                   41,
                                   0x04,
                                   0xd0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   static_cast<std::uint8_t>(4 + cookie.size()),
                                   0,
                                   10,
                                   0,
                                   static_cast<std::uint8_t>(cookie.size())};
  opt.insert(opt.end(), cookie.begin(), cookie.end());
  out.insert(out.end(), opt.begin(), opt.end());
  out[11] = 1;
  return out;
}

// The COOKIE option of an answer, or nothing.
std::vector<std::uint8_t> cookie_of(std::span<const std::uint8_t> answer) {
  ldns_pkt* p = nullptr;
  std::vector<std::uint8_t> out;
  if (ldns_wire2pkt(&p, answer.data(), answer.size()) != LDNS_STATUS_OK) return out;
  if (auto* data = ldns_pkt_edns_data(p)) {
    const auto* d = ldns_rdf_data(data);
    for (std::size_t at = 0; at + 4 <= ldns_rdf_size(data);) {
      std::size_t len = static_cast<std::size_t>(d[at + 2]) << 8 | d[at + 3];
      if ((d[at] << 8 | d[at + 1]) == 10) out.assign(d + at + 4, d + at + 4 + len);
      at += 4 + len;
    }
  }
  ldns_pkt_free(p);
  return out;
}

}  // namespace

int main() {
  link::AddressRecord r;
  Ed25519Seed seed{};
  seed.fill(3);
  link::HostKey key(seed);
  r.id = ed25519_public_key(seed);
  r.stamp_ms = 1'700'000'000'000;
  r.relays = {"https://relay.example./"};
  const auto held = link::sign_address_record(r, key).value();
  const auto id = r.id;
  relay::RecordSource records = [&](const link::EndpointId& asked) { return asked == id ? &held : nullptr; };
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
  auto got = cookie_of(std::span(buf.data(), first));
  if (got.size() > 8) cookie = got;
  const auto q = question(name, cookie);
  std::size_t answer_size = 0;
  s.non_blocking(true);

  std::size_t sent = 0, answers = 0;
  auto start = Clock::now();
  auto deadline = start + kRun;
  for (int i = 0; i < kWindow; ++i, ++sent) s.send_to(asio::buffer(q), to);
  auto last_answer = Clock::now();
  while (Clock::now() < deadline && answers < kMaxAnswers) {
    std::error_code ec;
    auto n = s.receive(asio::buffer(buf), 0, ec);
    if (!ec) {
      ++answers;
      answer_size = n;
      last_answer = Clock::now();
      s.send_to(asio::buffer(q), to, 0, ec);
      ++sent;
      continue;
    }
    // A question or answer lost on the way: the window is refilled.
    if (Clock::now() - last_answer > 50ms) {
      for (int i = 0; i < kWindow; ++i, ++sent) s.send_to(asio::buffer(q), to, 0, ec);
      last_answer = Clock::now();
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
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
