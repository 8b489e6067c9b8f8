// The same phone stream directly and through a relay on loopback: the
// delivery age of 100 KB pictures sent at 60 a second (48 Mbit/s), whose
// p50/p99 the relay adds to, and bulk throughput, each path against the
// direct one measured in the same run; then a few relayed pairs that take
// turns, each sending its bulk while the others rest.
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "base/random.h"
#include "base/runtime.h"
#include "link/link.h"
#include "link_testing/tls_certificate.h"
#include "phone/test_phone.h"
#include "phone_stream.h"
#include "relay/server.h"
#include "timing.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using bench::percentile;
using bench::seconds_since;

constexpr std::size_t kPictureBytes = 100'000;
constexpr int kPictures = 300;  // five seconds at 60 a second
constexpr auto kPictureInterval = std::chrono::nanoseconds(1'000'000'000 / 60);
constexpr std::size_t kBulkBytes = 64u << 20;

// A relay server on a thread of its own, as the program runs it.
struct RelayOnThread {
  explicit RelayOnThread(const hoplark::link::link_testing::TestCertificate& cert) {
    relay::RelayServerOptions o;
    o.listen = {asio::ip::make_address("127.0.0.1"), 0};
    o.credentials = link::TlsCredentials::server_from_files(cert.cert_file(), cert.key_file()).value();
    // The relay's cost, not its policy, is measured: one client's rate limit
    // (by default below what loopback carries) is lifted past the link.
    o.limits.rate_bytes_per_second = 1ull << 40;
    server = relay::RelayServer::start(io, std::move(o)).value();
    thread = std::thread([this] { io.run(); });
  }
  ~RelayOnThread() { finish(); }
  // Stops the relay; its counters may be read afterwards.
  void finish() {
    if (!thread.joinable()) return;
    server->stop();
    thread.join();
  }
  std::string url() const { return fmt::format("https://localhost:{}/", server->port()); }
  // The processor time the relay's thread has used so far, in nanoseconds.
  std::int64_t cpu_ns() {
    std::promise<std::int64_t> p;
    auto f = p.get_future();
    asio::post(io, [&p] { p.set_value(bench::cpu_ns()); });
    return f.get();
  }
  asio::io_context io;
  std::shared_ptr<relay::RelayServer> server;
  std::thread thread;
};

struct Session {
  std::optional<link::Link> link;
  std::shared_ptr<phone::TestPhone> phone;
  std::shared_ptr<link::PhoneConnection> conn;
};

// Built outside the coroutine: g++ 12 cannot compile a braced list into an
// array there.
link::LinkSettings link_settings(const std::vector<std::string>& relays, const std::string& trust) {
  link::LinkSettings settings;
  if (!relays.empty()) {
    settings.relay_urls = {relays[0], relays[1]};
    settings.relay_trust_file = trust;
  }
  return settings;
}

// A host link and a phone on it: directly when `relays` is empty, else by id
// through the relays.
asio::awaitable<std::optional<Session>> open_session(std::vector<std::string> relays, std::string trust) {
  Session s;
  link::HostKey key(*random_bytes<32>());
  auto settings = link_settings(relays, trust);
  phone::PhoneOptions options;
  // The relayed session stays on the relay: on loopback it would otherwise
  // move to the direct path at once.
  options.relay_only = true;
  std::optional<udp::endpoint> at = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto link = co_await link::Link::bind(key, at, relays.empty() ? 2 : 0, settings);
  if (!link) co_return std::nullopt;
  s.link.emplace(std::move(*link));
  auto id = s.link->endpoint_id();
  Result<std::shared_ptr<phone::TestPhone>> ph = fail("none");
  if (relays.empty()) {
    ph = co_await phone::TestPhone::connect(id, s.link->local_addresses().at(0), options);
  } else {
    std::vector<link::RelayServer> servers;
    for (auto& r : relays) servers.push_back({link::parse_url(r).value(), link::kProductRelayQuicPort});
    auto targets = link::relay_targets(servers, trust).value();
    for (int tries = 0; tries < 200; ++tries) {  // until the host's record is published
      ph = co_await phone::TestPhone::connect_by_id(id, targets, options);
      if (ph) break;
      co_await sleep_for(50ms);
    }
  }
  if (!ph) {
    std::fprintf(stderr, "connect: %s\n", ph.error().to_string().c_str());
    co_return std::nullopt;
  }
  s.phone = *ph;
  if (!co_await s.phone->send_line("hi")) co_return std::nullopt;
  s.conn = co_await s.link->next_connection();
  if (!s.conn || !co_await s.conn->read(64)) co_return std::nullopt;
  co_return s;
}

asio::awaitable<double> receive_bulk_mbit(std::shared_ptr<phone::TestPhone> phone, std::size_t bytes = kBulkBytes) {
  auto start = Clock::now();
  auto got = co_await bench::receive_bulk(std::move(phone), bytes);
  co_return static_cast<double>(got) * 8 / seconds_since(start) / 1e6;
}

struct Figures {
  double p50 = 0, p99 = 0, mbit = 0;
  // The relays' processor time while the bulk transfer went through them.
  std::int64_t relay_cpu_ns = 0;
  std::size_t pictures = 0;
  std::uint64_t rtt_ms = 0;  // the path's round trip as QUIC saw it after the pictures
};

Figures measure(Runtime& rt, Session& s, std::vector<RelayOnThread*> relays = {}) {
  Figures f;
  auto ages_f =
      asio::co_spawn(rt.new_strand(), bench::stamped_ages(s.phone, kPictureBytes, kPictures), asio::use_future);
  asio::co_spawn(
      rt.new_strand(),
      bench::send_stamped(s.conn, std::vector<std::uint8_t>(kPictureBytes, 0x33), kPictures, kPictureInterval),
      asio::detached);
  auto ages = ages_f.get();
  f.pictures = ages.size();
  f.p50 = percentile(ages, 50);
  f.p99 = percentile(ages, 99);
  if (auto path = s.conn->path()) f.rtt_ms = path->rtt_ms;
  auto relay_cpu = [&relays] {
    std::int64_t ns = 0;
    for (auto* r : relays) ns += r->cpu_ns();
    return ns;
  };
  auto cpu_before = relay_cpu();
  auto mbit_f = asio::co_spawn(rt.new_strand(), receive_bulk_mbit(s.phone), asio::use_future);
  asio::co_spawn(rt.new_strand(), bench::send_bulk(s.conn, kBulkBytes), asio::detached);
  f.mbit = mbit_f.get();
  f.relay_cpu_ns = relay_cpu() - cpu_before;
  return f;
}

}  // namespace

int main() {
  Runtime rt(4, 2);
  hoplark::link::link_testing::TestCertificate cert;
  RelayOnThread relay_a(cert), relay_b(cert);
  auto direct = block_on(rt, open_session({}, {}));
  auto relayed = block_on(rt, open_session({relay_a.url(), relay_b.url()}, cert.cert_file()));
  if (!direct || !relayed) {
    std::fprintf(stderr, "relay bench: a session could not be opened\n");
    return 1;
  }
  auto d = measure(rt, *direct);
  auto r = measure(rt, *relayed, {&relay_a, &relay_b});
  std::printf("pictures of %zu bytes at 60/s (%.0f Mbit/s), %d each:\n", kPictureBytes, kPictureBytes * 60 * 8 / 1e6,
              kPictures);
  std::printf("  direct:  p50 %.2f ms  p99 %.2f ms  (%zu delivered, round trip %llu ms)\n", d.p50, d.p99, d.pictures,
              static_cast<unsigned long long>(d.rtt_ms));
  std::printf("  relayed: p50 %.2f ms  p99 %.2f ms  (%zu delivered, round trip %llu ms)\n", r.p50, r.p99, r.pictures,
              static_cast<unsigned long long>(r.rtt_ms));
  std::printf("  the relay adds: p50 %.2f ms (goal at most 0.5 ms)  p99 %.2f ms\n", r.p50 - d.p50, r.p99 - d.p99);
  std::printf("  relayed / direct, same run: p50 %.2f  p99 %.2f\n", d.p50 > 0 ? r.p50 / d.p50 : 0.0,
              d.p99 > 0 ? r.p99 / d.p99 : 0.0);
  std::printf("bulk %zu MB: direct %.0f Mbit/s, relayed %.0f Mbit/s (ratio %.2f; goal at least 1000 Mbit/s)\n",
              kBulkBytes >> 20, d.mbit, r.mbit, d.mbit > 0 ? r.mbit / d.mbit : 0.0);
  if (r.relay_cpu_ns > 0)
    std::printf("relay processor time while the bulk went through: %.0f ms, %.2f s per relayed GB of the stream\n",
                static_cast<double>(r.relay_cpu_ns) / 1e6,
                static_cast<double>(r.relay_cpu_ns) / 1e9 / (static_cast<double>(kBulkBytes) / 1e9));
  // Pairs that take turns: each one's bulk goes through relays whose other
  // connections have just carried theirs and gone quiet.
  constexpr int kPairs = 3, kRounds = 2;
  constexpr std::size_t kTurnBytes = 16u << 20;
  std::vector<Session> pairs;
  for (int i = 0; i < kPairs; ++i) {
    auto p = block_on(rt, open_session({relay_a.url(), relay_b.url()}, cert.cert_file()));
    if (p) pairs.push_back(std::move(*p));
  }
  std::printf("%zu relayed pairs taking turns, %zu MB each a turn, Mbit/s:", pairs.size(), kTurnBytes >> 20);
  for (int round = 0; round < kRounds; ++round) {
    for (auto& p : pairs) {
      auto mbit_f = asio::co_spawn(rt.new_strand(), receive_bulk_mbit(p.phone, kTurnBytes), asio::use_future);
      asio::co_spawn(rt.new_strand(), bench::send_bulk(p.conn, kTurnBytes), asio::detached);
      std::printf(" %.0f", mbit_f.get());
    }
  }
  std::printf("\n");
  for (auto* relay : {&relay_a, &relay_b}) {
    relay->finish();
    const auto& c = relay->server->hub().counters();
    std::printf(
        "relay on port %u: %llu forwarded, dropped for size %llu, rate %llu, queue %llu, budget %llu, absent peer "
        "%llu\n",
        relay->server->port(), static_cast<unsigned long long>(c.forwarded),
        static_cast<unsigned long long>(c.dropped_size), static_cast<unsigned long long>(c.dropped_rate),
        static_cast<unsigned long long>(c.dropped_queue), static_cast<unsigned long long>(c.dropped_budget),
        static_cast<unsigned long long>(c.dropped_absent));
  }
  std::vector<Session*> sessions{&*direct, &*relayed};
  for (auto& p : pairs) sessions.push_back(&p);
  for (auto* s : sessions) {
    block_on(rt, [](std::shared_ptr<phone::TestPhone> p) -> asio::awaitable<bool> {
      co_await p->shutdown();
      co_return true;
    }(s->phone));
  }
  return 0;
}
