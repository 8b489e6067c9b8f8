// The DNS service's TCP side on loopback: connections past its caps are
// closed as they come while another address still gets answers, and a
// client is let go at its idle limit or its whole-connection deadline,
// whether it falls silent, trickles, keeps asking or never reads.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "base/bytes.h"
#include "base/runtime.h"
#include "base_testing/condition.h"
#include "link/address/address_record.h"
#include "link/lookup/dns_record.h"
#include "link_testing/host_keys.h"
#include "relay/dns.h"
#include "relay_testing/dns_question.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using hoplark::base_testing::wait_for_condition;
using relay_testing::dns_framed_for_tcp;
using relay_testing::dns_question;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr const char* kZone = "ids.relay.test";

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(kTuple);
}

asio::awaitable<void> write_all(std::shared_ptr<tcp::socket> s, std::vector<std::uint8_t> bytes) {
  (void)co_await asio::async_write(*s, asio::buffer(bytes), kTuple);
}

class DnsTcpTest : public ::testing::Test {
 protected:
  DnsTcpTest() {
    const auto key = link::link_testing::key_of(3);
    id_ = ed25519_public_key(key.seed());
    // A record near the largest, so that unread answers fill the buffers
    // quickly.
    link::AddressRecord r;
    r.id = id_;
    r.stamp_ms = 1;
    for (int i = 0; i < 4; ++i) r.relays.push_back(fmt::format("https://{}{}.example./", std::string(200, 'r'), i));
    record_ = link::sign_address_record(r, key).value();
  }
  ~DnsTcpTest() override {
    if (!dns_) return;
    asio::post(io_, [this] { dns_->stop(); });
    thread_.join();
  }

  void start(DnsTcpLimits limits) {
    DnsServerOptions d;
    d.address = asio::ip::make_address("127.0.0.1");
    d.port = 0;
    d.zone.zone = kZone;
    d.zone.server_name = "relay.test";
    d.tcp = std::move(limits);
    dns_ = DnsServer::start(io_.get_executor(), d, [this](const link::EndpointId& id) {
             return id == id_ ? &record_ : nullptr;
           }).value();
    thread_ = std::thread([this] { io_.run(); });
  }
  // TCP clients the service holds, read on its thread.
  std::size_t held() {
    std::promise<std::size_t> n;
    asio::post(io_, [&] { n.set_value(dns_->tcp_clients()); });
    return n.get_future().get();
  }

  std::shared_ptr<tcp::socket> connect_from(const char* source, int receive_buffer = 0) {
    auto s = std::make_shared<tcp::socket>(strand_);
    s->open(tcp::v4());
    if (receive_buffer) s->set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    s->bind({asio::ip::make_address(source), 0});
    s->connect({asio::ip::make_address("127.0.0.1"), dns_->port()});
    return s;
  }
  std::vector<std::uint8_t> question(std::uint16_t id) const {
    return dns_framed_for_tcp(dns_question(link::dns_record_name(id_, kZone), LDNS_RR_TYPE_TXT, false, id));
  }
  // One question and its answer; false when the connection ends first.
  static asio::awaitable<bool> exchange(std::shared_ptr<tcp::socket> s, std::vector<std::uint8_t> q) {
    auto [wec, w] = co_await asio::async_write(*s, asio::buffer(q), kTuple);
    if (wec) co_return false;
    std::array<std::uint8_t, 2> head{};
    auto [hec, h] = co_await asio::async_read(*s, asio::buffer(head), kTuple);
    if (hec) co_return false;
    std::vector<std::uint8_t> a(load_be16(head.data()));
    auto [aec, n] = co_await asio::async_read(*s, asio::buffer(a), kTuple);
    co_return !aec && a.size() > 12 && a[0] == q[2] && a[1] == q[3] && (a[2] & 0x80) != 0;
  }
  bool answered(std::shared_ptr<tcp::socket> s, std::uint16_t id) {
    auto r = asio::co_spawn(strand_, with_timeout(10s, exchange(std::move(s), question(id))), asio::use_future).get();
    return r && *r;
  }
  void close(std::shared_ptr<tcp::socket> s) {
    asio::post(strand_, [s] {
      std::error_code ignored;
      s->close(ignored);
    });
  }

  asio::io_context io_;
  std::shared_ptr<DnsServer> dns_;
  std::thread thread_;
  Runtime rt_{1, 1};
  asio::any_io_executor strand_ = rt_.new_strand();
  link::EndpointId id_{};
  std::vector<std::uint8_t> record_;
};

TEST_F(DnsTcpTest, ConnectionsPastTheCapsAreClosedAsTheyComeAndTheirPlacesComeBack) {
  struct Case {
    const char* what;
    std::size_t all, per_source, per_site;
    bool other_source_answered;
  };
  for (const auto& c : {Case{"in all", 2, 100, 100, false}, Case{"from one address", 100, 2, 100, true},
                        Case{"from one site (an IPv4 /24)", 100, 100, 2, false}}) {
    SCOPED_TRACE(c.what);
    DnsTcpLimits limits;
    limits.max_clients = c.all;
    limits.max_clients_per_source = c.per_source;
    limits.max_clients_per_site = c.per_site;
    limits.idle = 60s;
    start(limits);
    auto a = connect_from("127.0.0.1");
    auto b = connect_from("127.0.0.1");
    ASSERT_TRUE(answered(a, 1));
    ASSERT_TRUE(answered(b, 2));
    EXPECT_FALSE(answered(connect_from("127.0.0.1"), 3)) << "a third from the same address";
    EXPECT_EQ(answered(connect_from("127.0.0.2"), 4), c.other_source_answered) << "one from another address";
    // A place that frees up is taken again, and the held ones still answer.
    close(a);
    ASSERT_TRUE(wait_for_condition([&] { return held() == 1; }, 10s));
    auto again = connect_from("127.0.0.1");
    EXPECT_TRUE(answered(again, 5));
    EXPECT_TRUE(answered(b, 6));
    close(b);
    close(again);
    asio::post(io_, [this] { dns_->stop(); });
    thread_.join();
    dns_.reset();
    io_.restart();
  }
}

TEST_F(DnsTcpTest, AClientIsLetGoAtItsIdleLimitOrItsDeadlineWhateverItDoes) {
  using Behaviour = std::function<asio::awaitable<void>(std::shared_ptr<tcp::socket>, std::vector<std::uint8_t>)>;
  struct Case {
    const char* what;
    std::chrono::milliseconds idle, deadline;
    int receive_buffer;
    Behaviour behave;
  };
  const Case cases[] = {
      {"falls silent after an answer", 300ms, 60s, 0, [](auto, auto) -> asio::awaitable<void> { co_return; }},
      // Each byte comes well within the idle limit; the whole question never
      // does.
      {"trickles its next question", 500ms, 60s, 0,
       [](auto s, auto q) -> asio::awaitable<void> {
         for (std::size_t i = 0; i < q.size(); ++i) {
           auto [ec, n] = co_await asio::async_write(*s, asio::buffer(&q[i], 1), kTuple);
           if (ec) co_return;
           co_await pause(100ms);
         }
       }},
      {"asks again within every idle limit", 1000ms, 2000ms, 0,
       [](auto s, auto q) -> asio::awaitable<void> {
         for (int i = 0; i < 100; ++i) {
           if (!co_await exchange(s, q)) co_return;
           co_await pause(300ms);
         }
       }},
      // Tens of thousands of answers to take, tens of megabytes in all, and
      // a small window: the service's write waits on a reader that never
      // comes. The deadline is long enough for the socket buffers (4 MB at
      // most) to fill first, so that the write is where it must end.
      {"never reads its answers", 60s, 8000ms, 4096,
       [](auto s, auto q) -> asio::awaitable<void> {
         std::vector<std::uint8_t> all;
         for (int i = 0; i < 60'000; ++i) all.insert(all.end(), q.begin(), q.end());
         (void)co_await with_timeout(30s, write_all(s, std::move(all)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DnsTcpLimits limits;
    limits.deadline = c.deadline;
    limits.idle = c.idle;
    start(limits);
    auto s = connect_from("127.0.0.1", c.receive_buffer);
    ASSERT_TRUE(answered(s, 1)) << "the first question is answered";
    auto done = asio::co_spawn(strand_, c.behave(s, question(2)), asio::use_future);
    EXPECT_TRUE(wait_for_condition([&] { return held() == 0; }, 20s)) << "still held";
    close(s);
    done.wait();
    asio::post(io_, [this] { dns_->stop(); });
    thread_.join();
    dns_.reset();
    io_.restart();
  }
}

}  // namespace
}  // namespace hoplark::relay
