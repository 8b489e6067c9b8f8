// Hostile traffic at the link's port while a phone's stream runs: random
// datagrams and handshakes left half-open. (Native only: under Wine every
// datagram costs a trip through wineserver.)
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include "base/random.h"
#include "base/runtime.h"
#include "base_testing/condition.h"
#include "link/link.h"
#include "link_testing/loopback_proxy.h"
#include "phone/test_phone.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// The stream's bytes repeat with period 251, so any loss, repetition or
// reordering shows.
constexpr std::size_t kPeriod = 251;
std::uint8_t expected_at(std::uint64_t offset) {
  return static_cast<std::uint8_t>(offset * 131 % kPeriod);
}

asio::awaitable<void> keep_writing(std::shared_ptr<PhoneConnection> conn, std::shared_ptr<std::atomic<bool>> stop) {
  std::vector<std::uint8_t> chunk(kPeriod * 256);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = expected_at(i);
  while (!*stop) {
    if (!co_await conn->write_all(chunk)) co_return;
  }
}

struct ReadCount {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> corrupt{false};
};

asio::awaitable<void> keep_reading(std::shared_ptr<phone::TestPhone> phone, std::shared_ptr<ReadCount> count) {
  for (;;) {
    auto piece = co_await phone->read_some(1 << 20);
    if (!piece || piece->empty()) co_return;
    auto at = count->bytes.load();
    for (std::size_t i = 0; i < piece->size(); ++i) {
      if ((*piece)[i] != expected_at(at + i)) count->corrupt = true;
    }
    count->bytes += piece->size();
  }
}

// How many handshakes the link holds half-open at once: this test's own
// figure, so that a link that took fewer (or none), or more, shows.
constexpr std::size_t kHalfOpenHandshakes = 256;

asio::awaitable<std::optional<std::shared_ptr<PhoneConnection>>> next_within(Link& link) {
  auto next = link.next_connection();
  co_return co_await with_timeout(10s, std::move(next));
}

asio::awaitable<std::optional<Result<QuicConnection>>> half_open(QuicEndpoint attacker, udp::endpoint to,
                                                                 EndpointId id) {
  co_return co_await attacker.connect(to, id);
}

TEST(LinkHostileTest, RandomDatagramsAndHalfOpenHandshakesLeaveTheStreamAndNothingBehind) {
  Runtime rt(4, 2);
  HostKey key{*random_bytes<32>()};
  std::optional<udp::endpoint> at = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto bound =
      block_on(rt, [](HostKey k, std::optional<udp::endpoint> a) -> asio::awaitable<std::optional<Result<Link>>> {
        co_return co_await Link::bind(k, a, 2);
      }(key, at));
  ASSERT_TRUE(*bound);
  auto& link = **bound;
  udp::endpoint port;
  for (auto& a : link.local_addresses()) {
    if (a.address().is_v4()) port = a;
  }

  // A phone whose stream runs through everything below.
  phone::PhoneOptions options;
  auto id = link.endpoint_id();
  auto phone = block_on(rt, phone::TestPhone::connect(id, port, options));
  ASSERT_TRUE(phone) << phone.error().to_string();
  auto hello = std::vector<std::uint8_t>{'h', 'i', '\n'};
  ASSERT_TRUE(block_on(rt, (*phone)->send(hello)));
  auto conn = *block_on(rt, next_within(link));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(block_on(rt, conn->read(64)));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto count = std::make_shared<ReadCount>();
  rt.spawn(keep_writing(conn, stop));
  rt.spawn(keep_reading(*phone, count));
  // The waits' limits here only end a hang: each waits for something that
  // must come, however busy the machine.
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return count->bytes > 0; }, 60s));
  auto baseline = link.endpoint_stats();
  ASSERT_EQ(baseline.connections, 1u);
  ASSERT_EQ(baseline.handshaking, 0u);

  // 100,000 random datagrams of random sizes.
  {
    asio::io_context io;
    udp::socket noise(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> buf(1500);
    for (int i = 0; i < 100'000; ++i) {
      std::size_t n = 1 + rng() % buf.size();
      for (std::size_t j = 0; j < n; ++j) buf[j] = static_cast<std::uint8_t>(rng());
      std::error_code ec;
      noise.send_to(asio::buffer(buf.data(), n), port, 0, ec);
    }
  }
  auto after_noise = count->bytes.load();

  // 1,000 clients that prove their address and then never answer again.
  auto proxy = link_testing::start_proxy(rt, port);
  auto attacker_settings = QuicSettings::minimal();
  attacker_settings.set_alpns({"hoplark/1"});
  ASSERT_TRUE(attacker_settings.set_bind_address(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  // The clients never give up on their own: on a busy machine a Retry's round
  // trip may take longer than any limit we would pick. The test ends them.
  attacker_settings.handshake_timeout = 10min;
  auto attacker = QuicEndpoint::bind(rt.executor(), attacker_settings);
  ASSERT_TRUE(attacker);
  auto proxied = proxy->front.local_endpoint();
  std::vector<std::future<std::optional<Result<QuicConnection>>>> attempts;
  for (int i = 0; i < 1000; ++i)
    attempts.push_back(asio::co_spawn(rt.new_strand(), half_open(*attacker, proxied, id), asio::use_future));
  // Past the first few, clients must answer a Retry first; those that did
  // fill the link's handshake slots and no more. Read as the peak: on a busy
  // machine the link's handshake limit may let the first ones go before the
  // last slot fills, and the clients that keep trying fill them again.
  auto began = std::chrono::steady_clock::now();
  (void)hoplark::base_testing::wait_for_condition(
      [&] { return link.endpoint_stats().handshaking_peak >= kHalfOpenHandshakes; }, 120s);
  auto filled_in = std::chrono::steady_clock::now() - began;
  // Only now are the clients ended: the proxy passes nothing more (so no
  // goodbye reaches the link), then their endpoint closes under them.
  ASSERT_TRUE(proxy->stop()) << "the proxy's strand had not closed its sockets within "
                             << link_testing::LoopbackProxy::kStopLimit.count() << " s";
  block_on(rt, attacker->close());
  for (auto& a : attempts) {
    auto r = a.get();
    EXPECT_TRUE(r && !*r);  // none completes
  }
  auto during = link.endpoint_stats();
  EXPECT_EQ(during.handshaking_peak, kHalfOpenHandshakes)
      << "1,000 clients that proved their address fill every slot the link has, and no more";
  std::printf("held at most %zu half-open handshakes after %lld ms; %llu datagrams in, %llu matched nothing\n",
              during.handshaking_peak,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(filled_in).count()),
              static_cast<unsigned long long>(during.datagrams_in), static_cast<unsigned long long>(during.dropped));

  // The link lets the half-open handshakes go when their time runs out,
  // counted from the last one to begin.
  EXPECT_TRUE(hoplark::base_testing::wait_for_condition(
      [&] {
        auto now = link.endpoint_stats();
        return now.connections == baseline.connections && now.handshaking == 0;
      },
      QuicSettings::minimal().handshake_timeout + 60s));
  auto end = link.endpoint_stats();
  EXPECT_EQ(end.connections, baseline.connections);
  EXPECT_EQ(end.handshaking, 0u);
  EXPECT_EQ(end.routes, baseline.routes);
  EXPECT_LE(end.buffered, 4u << 20);  // no more than one stream's sending room and window

  // The stream went on through it all, intact.
  auto before_end = count->bytes.load();
  EXPECT_TRUE(hoplark::base_testing::wait_for_condition([&] { return count->bytes > before_end + (1 << 20); }, 60s));
  EXPECT_GT(before_end, after_noise);
  EXPECT_FALSE(count->corrupt);
  *stop = true;
  block_on(rt, link.close());
  block_on(rt, (*phone)->shutdown());
}

}  // namespace
}  // namespace hoplark::link
