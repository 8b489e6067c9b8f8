// The relay program's DNS port under hostile TCP load from one loopback
// address (127.0.0.2): clients that never read their answers, clients that
// trickle their questions, and clients that re-open as each is cut, while
// another address (127.0.0.1) gets its TCP and UDP answers and a host
// publishes its record over HTTPS; the same from sixteen addresses of one
// /24 while another /24 asks; then the same with the descriptor limit
// lowered and the hostile address also holding HTTPS connections, where the
// sanitized relay must keep going without a report (its CPU time is printed).
// Every loop is bounded in count and time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <list>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "base_testing/condition.h"
#include "link/address/address_record.h"
#include "link/lookup/dns_record.h"
#include "link/relay/relay_client.h"
#include "link_testing/host_keys.h"
#include "link_testing/tls_certificate.h"
#include "relay_program.h"
#include "relay_testing/dns_question.h"
#include "source_probe.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using asio::ip::udp;
using hoplark::base_testing::wait_for_condition;
using relay_testing::dns_framed_for_tcp;
using relay_testing::dns_question;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kZone = "ids.relay.test";
const auto kRelayAddress = asio::ip::make_address("127.0.0.1");

// An answer to question `id` that holds one record (NOERROR, one answer);
// over UDP a truncated answer, which sends the asker to TCP, counts too.
bool holds_record(std::span<const std::uint8_t> a, std::uint16_t id, bool truncated_counts) {
  if (a.size() < 12 || load_be16(a.data()) != id || (a[2] & 0x80) == 0 || (a[3] & 0x0f) != 0) return false;
  if (truncated_counts && (a[2] & 0x02) != 0) return true;
  return load_be16(&a[6]) == 1;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(kTuple);
}

// Hostile clients from one address, all on one strand: each comes back
// whenever the relay lets it go, until `stop()` closes every socket.
class Hostile {
 public:
  Hostile(asio::any_io_executor strand, std::string from, std::uint16_t dns_port, std::vector<std::uint8_t> question)
      : strand_(std::move(strand)),
        from_(asio::ip::make_address(from)),
        dns_({kRelayAddress, dns_port}),
        question_(std::move(question)) {}

  enum class Kind { NonReader, Trickler, Reopener, IdleHttps };
  void launch(Kind kind, int n, tcp::endpoint to = {}) {
    for (int i = 0; i < n; ++i) {
      ++running_;
      asio::co_spawn(strand_, client(kind, kind == Kind::IdleHttps ? to : dns_),
                     [this](std::exception_ptr) { --running_; });
    }
  }
  ~Hostile() { stop(); }
  std::size_t connects() const { return connects_; }
  // Waits until every connection open now has ended: the relay let each go.
  bool outlive_open_connections() {
    std::promise<std::vector<std::weak_ptr<tcp::socket>>> open;
    asio::post(strand_, [this, &open] { open.set_value({sockets_.begin(), sockets_.end()}); });
    auto sockets = open.get_future().get();
    return wait_for_condition(
        [&] { return std::all_of(sockets.begin(), sockets.end(), [](const auto& s) { return s.expired(); }); }, 60s);
  }
  // Closes every hostile socket and waits for the clients to end.
  bool stop() {
    if (!stop_asked_.exchange(true)) {
      std::promise<void> closed;
      asio::post(strand_, [this, &closed] {
        stopped_ = true;
        std::error_code ignored;
        for (auto& s : sockets_) s->close(ignored);
        closed.set_value();
      });
      closed.get_future().wait();
    }
    return wait_for_condition([&] { return running_ == 0; }, 60s);
  }

 private:
  asio::awaitable<void> client(Kind kind, tcp::endpoint to) {
    // At most a few thousand connections each, whatever the relay does.
    for (int round = 0; round < 1000 && !stopped_; ++round) {
      auto s = std::make_shared<tcp::socket>(strand_);
      std::error_code ec;
      s->open(tcp::v4(), ec);
      if (!ec && kind == Kind::NonReader) s->set_option(asio::socket_base::receive_buffer_size(4096), ec);
      if (!ec) s->bind({from_, 0}, ec);
      if (ec) co_return;
      sockets_.push_back(s);
      auto [cec] = co_await s->async_connect(to, kTuple);
      if (!cec && !stopped_) {
        ++connects_;
        co_await behave(kind, *s);
      }
      std::error_code ignored;
      s->close(ignored);
      sockets_.remove(s);
      co_await pause(kind == Kind::Reopener ? 50ms : 100ms);
    }
  }

  asio::awaitable<void> behave(Kind kind, tcp::socket& s) {
    std::array<std::uint8_t, 512> buf;
    auto q = dns_framed_for_tcp(question_);
    switch (kind) {
      case Kind::NonReader: {
        // A few hundred questions, answers never taken: more answers than
        // the socket buffers of a reader that does not read can hold.
        std::vector<std::uint8_t> all;
        for (int i = 0; i < 200; ++i) all.insert(all.end(), q.begin(), q.end());
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(all), kTuple);
        // Then more now and then, until a write fails: the relay let it go.
        for (int i = 0; i < 100 && !ec && !stopped_; ++i) {
          co_await pause(200ms);
          std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(q), kTuple);
        }
        break;
      }
      case Kind::Trickler:
        for (std::size_t i = 0; i < 600 && !stopped_; ++i) {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(&q[i % q.size()], 1), kTuple);
          if (ec) break;
          co_await pause(200ms);
        }
        break;
      case Kind::Reopener: {
        // One byte, then held until the relay cuts it.
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(q.data(), 1), kTuple);
        if (!ec) (void)co_await s.async_read_some(asio::buffer(buf), kTuple);
        break;
      }
      case Kind::IdleHttps:
        // Never starts TLS.
        for (int i = 0; i < 1000 && !stopped_; ++i) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          if (ec) break;
        }
        break;
    }
  }

  asio::any_io_executor strand_;
  asio::ip::address from_;
  tcp::endpoint dns_;
  std::vector<std::uint8_t> question_;
  std::list<std::shared_ptr<tcp::socket>> sockets_;  // on the strand
  bool stopped_ = false;                             // on the strand
  std::atomic<bool> stop_asked_{false};
  std::atomic<int> running_{0};
  std::atomic<std::size_t> connects_{0};
};

class DnsLoadTest : public ::testing::Test {
 protected:
  // The relay with its DNS side on a free port, from `flags` and
  // `descriptors`; the DNS port, or 0 when it did not start.
  std::uint16_t run(std::vector<std::string> flags, std::optional<int> descriptors = std::nullopt) {
    flags.insert(flags.end(), {"--dns-zone", kZone, "--dns-name", "relay.test", "--dns-port", "0"});
    relay_ = std::make_unique<RelayProgram>(cert_, flags, descriptors);
    auto p = relay_->process.wait_for(R"(dns answering for \S+ on (\d+))", 60s);
    return p ? static_cast<std::uint16_t>(std::stoi(*p)) : 0;
  }
  std::vector<std::uint8_t> question(std::uint16_t id) const {
    return dns_question(link::dns_record_name(id_, kZone), LDNS_RR_TYPE_TXT, false, id);
  }

  // The host publishes its record over HTTPS from 127.0.0.1.
  Result<void> publish() {
    auto t = loopback_target(cert_, relay_->port, 10s);
    auto rec = link::sign_address_record({.id = id_,
                                          .stamp_ms = system_clock()->unix_millis(),
                                          .relays = {fmt::format("https://localhost:{}/", relay_->port)},
                                          .addresses = {}},
                                         key_)
                   .value();
    return asio::co_spawn(rt_.new_strand(), link::publish_address_record(t, id_, rec), asio::use_future).get();
  }

  // Questions from 127.0.0.1 (or `from`), each on a connection of its own
  // over TCP, or as datagrams a little apart; how many got the record.
  int tcp_answers(std::uint16_t port, int n, std::optional<asio::ip::address> from = std::nullopt) {
    auto one = [port, from, this](std::uint16_t id) -> asio::awaitable<bool> {
      tcp::socket s(co_await asio::this_coro::executor);
      if (from) {
        std::error_code ec;
        s.open(tcp::v4(), ec);
        if (!ec) s.bind({*from, 0}, ec);
        if (ec) co_return false;
      }
      auto [cec] = co_await s.async_connect({kRelayAddress, port}, kTuple);
      if (cec) co_return false;
      auto q = dns_framed_for_tcp(question(id));
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(q), kTuple);
      std::array<std::uint8_t, 2> head{};
      auto [hec, h] = co_await asio::async_read(s, asio::buffer(head), kTuple);
      if (wec || hec) co_return false;
      std::vector<std::uint8_t> a(load_be16(head.data()));
      auto [aec, m] = co_await asio::async_read(s, asio::buffer(a), kTuple);
      co_return !aec && holds_record(a, id, false);
    };
    int got = 0;
    auto strand = rt_.new_strand();
    for (int i = 0; i < n; ++i) {
      auto r =
          asio::co_spawn(strand, with_timeout(10s, one(static_cast<std::uint16_t>(1000 + i))), asio::use_future).get();
      if (r && *r) ++got;
    }
    return got;
  }
  // Whether the DNS port's TCP side turns a connection from `from` away: the
  // connection ends before its whole question is answered. The relay closes
  // a connection past its limits as it comes; one it admits is answered at
  // once. Which limit refused it makes no difference here.
  bool turned_away(std::uint16_t port, asio::ip::address from) {
    auto probe = [port, from, this]() -> asio::awaitable<bool> {
      tcp::socket s(co_await asio::this_coro::executor);
      std::error_code ec;
      s.open(tcp::v4(), ec);
      if (!ec) s.bind({from, 0}, ec);
      if (ec) co_return false;
      auto [cec] = co_await s.async_connect({kRelayAddress, port}, kTuple);
      if (cec) co_return false;
      auto q = dns_framed_for_tcp(question(3000));
      (void)co_await asio::async_write(s, asio::buffer(q), kTuple);
      std::array<std::uint8_t, 2> head{};
      auto [hec, h] = co_await asio::async_read(s, asio::buffer(head), kTuple);
      co_return hec == asio::error::eof || hec == asio::error::connection_reset;
    };
    auto r = asio::co_spawn(rt_.new_strand(), with_timeout(30s, probe()), asio::use_future).get();
    return r && *r;
  }
  // Until the hostile side holds every place it may have.
  bool turned_away_soon(std::uint16_t port, const char* from) {
    return wait_for_condition([&] { return turned_away(port, asio::ip::make_address(from)); }, 60s);
  }
  int udp_answers(std::uint16_t port, int n) {
    auto one = [port, this](std::uint16_t id) -> asio::awaitable<std::optional<bool>> {
      co_await pause(300ms);
      auto s = std::make_shared<udp::socket>(co_await asio::this_coro::executor, udp::endpoint(kRelayAddress, 0));
      auto q = question(id);
      auto [sec, w] = co_await s->async_send_to(asio::buffer(q), udp::endpoint(kRelayAddress, port), kTuple);
      if (sec) co_return false;
      co_return co_await with_timeout(5s, udp_answer(s, id));
    };
    int got = 0;
    auto strand = rt_.new_strand();
    for (int i = 0; i < n; ++i) {
      auto r = asio::co_spawn(strand, one(static_cast<std::uint16_t>(2000 + i)), asio::use_future).get();
      if (r && *r) ++got;
    }
    return got;
  }
  static asio::awaitable<bool> udp_answer(std::shared_ptr<udp::socket> s, std::uint16_t id) {
    std::array<std::uint8_t, 1500> a;
    auto [ec, m] = co_await s->async_receive(asio::buffer(a), kTuple);
    co_return !ec && holds_record(std::span(a.data(), m), id, true);
  }

  hoplark::link::link_testing::TestCertificate cert_;
  Runtime rt_{2, 1};
  link::HostKey key_ = link::link_testing::key_of(0x42);
  link::EndpointId id_ = ed25519_public_key(key_.seed());
  std::unique_ptr<RelayProgram> relay_;
};

TEST_F(DnsLoadTest, OneAddressHoldingTheTcpSideLeavesAnotherItsAnswersAndTheHostItsPublishing) {
  auto dns_port = run({"--dns-tcp-limit-ms", "3000", "--dns-tcp-idle-ms", "1000"});
  ASSERT_NE(dns_port, 0) << relay_->process.output();
  Hostile hostile(rt_.new_strand(), "127.0.0.2", dns_port, question(1));
  hostile.launch(Hostile::Kind::NonReader, 100);
  hostile.launch(Hostile::Kind::Trickler, 100);
  hostile.launch(Hostile::Kind::Reopener, 100);
  ASSERT_TRUE(turned_away_soon(dns_port, "127.0.0.2")) << relay_->process.output();

  auto published = publish();
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(tcp_answers(dns_port, 50), 50);
  EXPECT_EQ(udp_answers(dns_port, 5), 5);
  // Held past the deadlines, the hostile clients are cut and come back; the
  // other address still gets every answer.
  ASSERT_TRUE(hostile.outlive_open_connections());
  ASSERT_TRUE(turned_away_soon(dns_port, "127.0.0.2")) << relay_->process.output();
  EXPECT_EQ(tcp_answers(dns_port, 50), 50);
  auto connects = hostile.connects();
  EXPECT_TRUE(hostile.stop());
  fmt::print("hostile address: {} TCP connections made to the DNS port\n", connects);
  EXPECT_TRUE(relay_->sanitizer_silent()) << relay_->process.output();
}

// Sixteen addresses of one /24, each at its own cap of eight, would hold
// half the places of the DNS port's TCP side, and thirty-two of them every
// place; the cap on their network holds them to sixteen together, so
// another address of that network is turned away and another network gets
// its answers.
TEST_F(DnsLoadTest, OneNetworkOfManyAddressesLeavesAnotherNetworkItsTcpAnswers) {
  auto dns_port = run({"--dns-tcp-limit-ms", "3000", "--dns-tcp-idle-ms", "1000"});
  ASSERT_NE(dns_port, 0) << relay_->process.output();
  std::vector<std::unique_ptr<Hostile>> hostile;
  for (int i = 2; i < 18; ++i) {
    hostile.push_back(std::make_unique<Hostile>(rt_.new_strand(), fmt::format("127.0.0.{}", i), dns_port, question(1)));
    hostile.back()->launch(Hostile::Kind::Reopener, 20);
  }
  // Another address of that network gets no place either.
  ASSERT_TRUE(turned_away_soon(dns_port, "127.0.0.100")) << relay_->process.output();
  auto published = publish();
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(tcp_answers(dns_port, 50, asio::ip::make_address("127.0.1.1")), 50);
  std::size_t connects = 0;
  for (auto& h : hostile) {
    connects += h->connects();
    EXPECT_TRUE(h->stop());
  }
  fmt::print("hostile network: {} TCP connections made to the DNS port\n", connects);
  EXPECT_TRUE(relay_->sanitizer_silent()) << relay_->process.output();
}

// HTTPS held at the hostile address's cap and the DNS side's TCP together
// ask for more descriptors than a relay of 160 has. The budget both draw on
// keeps them below the limit, so the DNS side's accept loop never meets a
// process without descriptors (where it would spin, and the sanitized build
// would die with a false report): the other address still gets through and
// the sanitized relay has nothing to report.
TEST_F(DnsLoadTest, AtTheDescriptorLimitTheSanitizedRelayHasNoReportAndAnotherAddressGetsThrough) {
  auto dns_port = run({"--max-connections", "70", "--max-connections-per-source", "60", "--handshake-limit-ms", "1500",
                       "--dns-tcp-limit-ms", "3000", "--dns-tcp-idle-ms", "1000"},
                      160);
  ASSERT_NE(dns_port, 0) << relay_->process.output();
  Hostile hostile(rt_.new_strand(), "127.0.0.2", dns_port, question(1));
  hostile.launch(Hostile::Kind::IdleHttps, 100, tcp::endpoint(kRelayAddress, relay_->port));
  hostile.launch(Hostile::Kind::NonReader, 100);
  hostile.launch(Hostile::Kind::Trickler, 50);
  hostile.launch(Hostile::Kind::Reopener, 100);
  // The hostile address holds every place it may have on both sides.
  ASSERT_TRUE(turned_away_soon(dns_port, "127.0.0.2")) << relay_->process.output();
  SourceForwarder from_hostile(rt_.new_strand(), relay_->port, "127.0.0.2");
  auto trust = link::TlsCredentials::client_trusting_file(cert_.cert_file()).value();
  ASSERT_TRUE(
      wait_for_condition([&] { return turned_away_over_https(rt_.new_strand(), from_hostile.port(), trust); }, 60s))
      << relay_->process.output();

  auto cpu0 = relay_->cpu_ticks();
  std::this_thread::sleep_for(4s);
  auto cpu = relay_->cpu_ticks() - cpu0;
  auto published = publish();
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(tcp_answers(dns_port, 50), 50);
  EXPECT_EQ(udp_answers(dns_port, 5), 5);
  auto connects = hostile.connects();
  EXPECT_TRUE(hostile.stop());
  // The CPU time is printed, not judged: the hostile clients' own churn
  // costs the relay a share of a core that depends on the machine.
  fmt::print("relay at 160 descriptors: {} CPU ticks ({} a second) in 4 s of hostile load; {} hostile connections\n",
             cpu, sysconf(_SC_CLK_TCK), connects);
  EXPECT_TRUE(relay_->sanitizer_silent()) << relay_->process.output();
}

}  // namespace
}  // namespace hoplark::relay
