// The link and phone connections over real loopback QUIC, driven by the
// test phone.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/random.h"
#include "base/runtime.h"
#include "base_testing/bytes.h"
#include "base_testing/condition.h"
#include "link/link.h"
#include "link_testing/loopback_proxy.h"
#include "link_testing/offline_relays.h"
#include "phone/test_phone.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using hoplark::base_testing::bytes_of;
using hoplark::base_testing::text_of;
using hoplark::base_testing::wait_for_condition;
using phone::PhoneOptions;
using phone::TestPhone;

const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

udp::endpoint v4_of(const Link& link) {
  for (auto& a : link.local_addresses()) {
    if (a.address().is_v4()) return a;
  }
  return {};
}

// A pattern that shows lost, repeated or reordered bytes.
std::vector<std::uint8_t> pattern(std::size_t n, std::size_t from = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((from + i) * 131 % 251);
  return v;
}

asio::awaitable<std::optional<std::shared_ptr<PhoneConnection>>> next_within(Link& link,
                                                                             std::chrono::milliseconds limit) {
  auto next = link.next_connection();
  co_return co_await with_timeout(limit, std::move(next));
}

// block_on needs a result it can default-construct.
asio::awaitable<std::optional<Result<Link>>> bind_task(HostKey key, std::optional<udp::endpoint> at, RelayMode mode,
                                                       LinkSettings settings) {
  co_return co_await Link::bind(key, at, mode, settings);
}

class LinkTest : public ::testing::Test {
 protected:
  Runtime rt{3, 2};
  HostKey key{*random_bytes<32>()};

  Result<Link> bind(std::optional<udp::endpoint> at, RelayMode mode, LinkSettings settings = {}) {
    return *block_on(rt, bind_task(key, at, mode, settings));
  }

  Link bind_link(LinkSettings settings = {}) {
    auto link = bind(kLoopback, 2, std::move(settings));
    EXPECT_TRUE(link) << link.error().to_string();
    return std::move(*link);
  }

  Result<std::shared_ptr<TestPhone>> connect(const Link& link, PhoneOptions options = {}) {
    auto id = link.endpoint_id();
    auto at = v4_of(link);
    return block_on(rt, TestPhone::connect(id, at, options));
  }

  // The next connection, failing the test instead of waiting forever.
  std::shared_ptr<PhoneConnection> next(Link& link) {
    auto got = block_on(rt, next_within(link, 10s));
    EXPECT_TRUE(got.has_value()) << "next_connection did not return";
    return got ? *got : nullptr;
  }

  // A phone connected to the link, having sent `hello` (when not empty),
  // and the host's side of its connection.
  struct Connected {
    std::shared_ptr<TestPhone> phone;
    std::shared_ptr<PhoneConnection> conn;
  };
  Connected connect_and_take(Link& link, std::string_view hello = {}) {
    Connected c;
    PhoneOptions o;
    auto phone = connect(link, o);
    EXPECT_TRUE(phone) << phone.error().to_string();
    if (!phone) return c;
    c.phone = *phone;
    if (!hello.empty()) {
      auto bytes = bytes_of(hello);
      EXPECT_TRUE(run(c.phone->send(bytes)));
    }
    c.conn = next(link);
    EXPECT_TRUE(c.conn);
    return c;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return block_on(rt, std::move(task));
  }
};

// ---- settings and bind

struct BuilderCase {
  const char* name;
  // Test listings show the case by its name rather than its bytes.
  friend void PrintTo(const BuilderCase& c, std::ostream* os) { *os << c.name; }
  RelayMode mode;
  RelayChoice relays;
  bool lookup;
};

class EndpointBuilderTest : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(EndpointBuilderTest, RelayModeChoosesRelaysAndLookup) {
  const auto& p = GetParam();
  HostKey key{*random_bytes<32>()};
  auto s = endpoint_builder(key, p.mode);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->relay_choice(), p.relays);
  EXPECT_EQ(s->address_lookup(), p.lookup);
  // The standard settings look peers up both ways at once, in the product's
  // zones; the minimal ones not at all.
  EXPECT_EQ(s->lookup().https, p.lookup);
  EXPECT_EQ(s->lookup().dns, p.lookup);
  EXPECT_EQ(s->lookup().dns_zones.size(), p.lookup ? 2u : 0u);
  EXPECT_EQ(s->alpns(), std::vector<std::string>{"hoplark/1"});
  ASSERT_TRUE(s->secret_key());
  EXPECT_EQ(s->secret_key()->seed(), key.seed());
  // The product's relays and the endpoint's defaults are the same two.
  if (p.relays != RelayChoice::Disabled) {
    ASSERT_EQ(s->relays().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(s->relays()[i].url.text(), kProductRelayUrls[i]);
      EXPECT_EQ(s->relays()[i].url.scheme, "https");
      EXPECT_TRUE(s->relays()[i].url.host.ends_with("."));
      EXPECT_EQ(s->relays()[i].url.path, "/");
      EXPECT_FALSE(s->relays()[i].url.port);
      EXPECT_EQ(s->relays()[i].quic_port, 7842);
    }
  } else {
    EXPECT_TRUE(s->relays().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EndpointBuilderTest,
                         ::testing::Values(BuilderCase{"ProductRelays", 0, RelayChoice::Custom, true},
                                           BuilderCase{"EndpointDefaults", 1, RelayChoice::EndpointDefaults, true},
                                           BuilderCase{"Two", 2, RelayChoice::Disabled, false},
                                           BuilderCase{"Largest", 255, RelayChoice::Disabled, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, BadRelayUrlFailsTheBindAndBindsNothing) {
  // A port known to be free a moment ago.
  auto probe = bind_link();
  auto port = v4_of(probe).port();
  run(probe.close());

  LinkSettings settings;
  settings.relay_urls[1] = "https//relay-eu.hoplark.net./";
  std::optional<udp::endpoint> at = udp::endpoint(kLoopback.address(), port);
  auto bad = bind(at, 0, settings);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().context(), "bad relay url https//relay-eu.hoplark.net./");
  ASSERT_NE(bad.error().cause(), nullptr);

  // Nothing holds the port: the same address binds now.
  auto good = bind(at, 0, link_testing::offline_relay_settings());
  ASSERT_TRUE(good) << good.error().to_string();
  run(good->close());
}

TEST_F(LinkTest, BindAddressRefusedOrTakenNamesTheStep) {
  std::optional<udp::endpoint> multicast = udp::endpoint(asio::ip::make_address("224.0.0.1"), 0);
  auto refused = bind(multicast, 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().context(), "bad bind address");

  auto first = bind_link();
  std::optional<udp::endpoint> taken = v4_of(first);
  auto second = bind(taken, 2);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().context(), "bind failed");
  run(first.close());
}

asio::awaitable<std::optional<Result<Link>>> bind_through(LinkBinder binder, HostKey key) {
  auto op = binder(key);
  co_return co_await std::move(op);
}

TEST_F(LinkTest, BinderBindsWithRelaysOnEveryAddress) {
  // Relay mode 0 with the relays pointed away from the product's.
  auto bound = *block_on(rt, bind_through(make_link_binder(link_testing::offline_relay_settings()), key));
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_EQ(bound->endpoint_id(), ed25519_public_key(key.seed()));
  EXPECT_TRUE(bound->relay_link());
  for (auto& a : bound->local_addresses()) {
    EXPECT_TRUE(a.address().is_unspecified());
    EXPECT_NE(a.port(), 0);
  }
  run(bound->close());
}

TEST_F(LinkTest, DroppedWithoutCloseItFreesItsPortAndEndsItsConnections) {
  std::optional<Link> link = bind_link();
  auto at = v4_of(*link);
  auto taken = connect_and_take(*link, "hi\n");
  ASSERT_TRUE(taken.conn);
  auto hello = run(taken.conn->read(65536));
  ASSERT_TRUE(hello) << hello.error().to_string();
  EXPECT_EQ(text_of(*hello), "hi\n");
  link.reset();
  // Nothing holds the port any more.
  auto again = bind(at, 2);
  ASSERT_TRUE(again) << again.error().to_string();
  // The host's side of the connection has ended, and the phone was told.
  auto read = run(taken.conn->read(65536));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(read->empty());
  auto reason = run(taken.phone->closed());
  EXPECT_EQ(reason.kind, QuicCloseReason::Kind::PeerApplication);
  run(again->close());
}

// ---- who gets handed out

struct Intruder {
  const char* name;
  // Test listings show the case by its name rather than its bytes.
  friend void PrintTo(const Intruder& c, std::ostream* os) { *os << c.name; }
  std::vector<std::string> alpns;
  bool claims_someone_else = false;
};

class LinkIntruderTest : public LinkTest, public ::testing::WithParamInterface<Intruder> {};

TEST_P(LinkIntruderTest, NeverHandedOutAndTheNextIdIsTheProvenKey) {
  const auto& p = GetParam();
  auto link = bind_link();
  auto honest_key = *random_bytes<32>();
  PhoneOptions bad;
  bad.alpns = p.alpns;
  if (p.claims_someone_else) bad.claimed_key = ed25519_public_key(honest_key);
  EXPECT_FALSE(connect(link, bad));

  PhoneOptions good;
  good.key = honest_key;
  auto phone = connect(link, good);
  ASSERT_TRUE(phone) << phone.error().to_string();
  auto conn = next(link);
  ASSERT_TRUE(conn);
  // The first connection handed out is the honest phone's, named by the key
  // it proved.
  EXPECT_EQ(conn->remote_id, key_text(ed25519_public_key(honest_key)));
  EXPECT_EQ(conn->remote_id, (*phone)->id_text());
  run(link.close());
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkIntruderTest,
                         ::testing::Values(Intruder{"OtherProtocol", {"hoplark/2"}}, Intruder{"NoProtocol", {}},
                                           Intruder{"ProtocolPrefix", {"hoplark/"}},
                                           Intruder{"SomeoneElsesKey", {"hoplark/1"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- next_connection and close

TEST_F(LinkTest, CloseWakesEveryWaitingNextConnectionWithNothing) {
  auto link = bind_link();
  auto a = asio::co_spawn(rt.new_strand(), next_within(link, 10s), asio::use_future);
  auto b = asio::co_spawn(rt.new_strand(), next_within(link, 10s), asio::use_future);
  // Both calls are under way: each watches for the close from here on,
  // whether it waits on the channel or for its lock.
  ASSERT_TRUE(wait_for_condition([&] { return link.waiting_calls() == 2; }, 10s));
  run(link.close());
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value());
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(*ra, nullptr);
  EXPECT_EQ(*rb, nullptr);
}

TEST_F(LinkTest, AfterCloseQueuedConnectionsAreHandedOutThenNothing) {
  auto link = bind_link();
  PhoneOptions o1, o2;
  auto p1 = connect(link, o1);
  auto p2 = connect(link, o2);
  ASSERT_TRUE(p1);
  ASSERT_TRUE(p2);
  // The host's handshake tasks queue both right after the phones finish.
  ASSERT_TRUE(wait_for_condition([&] { return link.queued() == 2; }, 10s));
  run(link.close());
  std::set<std::string> handed;
  for (int i = 0; i < 2; ++i) {
    auto c = next(link);
    ASSERT_TRUE(c);
    handed.insert(c->remote_id);
  }
  EXPECT_EQ(handed, (std::set<std::string>{(*p1)->id_text(), (*p2)->id_text()}));
  auto none = block_on(rt, next_within(link, 10s));
  ASSERT_TRUE(none.has_value()) << "waited forever after the channel closed";
  EXPECT_EQ(*none, nullptr);
}

TEST_F(LinkTest, StalledHandshakeDoesNotDelayTheNext) {
  auto link = bind_link();
  auto proxy = link_testing::start_proxy(rt, v4_of(link));
  auto id = link.endpoint_id();
  auto proxied = proxy->front.local_endpoint();
  PhoneOptions stalled_options;
  auto stalled = asio::co_spawn(rt.new_strand(), TestPhone::connect(id, proxied, stalled_options), asio::use_future);
  // Wait until the link holds the stalled handshake.
  ASSERT_TRUE(wait_for_condition([&] { return link.endpoint_stats().handshaking == 1; }, 10s));

  PhoneOptions second_options;
  auto second = connect(link, second_options);
  ASSERT_TRUE(second) << second.error().to_string();
  auto conn = next(link);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->remote_id, (*second)->id_text());
  // The first is still stuck in its handshake.
  EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(link.endpoint_stats().handshaking, 1u);
  // Let it through: the first phone completes and is handed out after all.
  proxy->stalling = false;
  auto late = stalled.get();
  ASSERT_TRUE(late) << late.error().to_string();
  auto first = next(link);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->remote_id, (*late)->id_text());
  run(link.close());
  EXPECT_TRUE(proxy->stop()) << "the proxy's strand had not closed its sockets within "
                             << link_testing::LoopbackProxy::kStopLimit.count() << " s";
}

// ---- reading and writing

asio::awaitable<std::pair<Result<WipingBytes>, Result<void>>> read_and_write_at_once(
    std::shared_ptr<PhoneConnection> conn, std::vector<std::uint8_t> out) {
  using namespace asio::experimental::awaitable_operators;
  auto r = conn->read(65536);
  auto w = conn->write_all(out);
  auto [read, wrote] = co_await (std::move(r) && std::move(w));
  co_return std::make_pair(std::move(read), std::move(wrote));
}

TEST_F(LinkTest, ConcurrentFirstReadAndWriteShareOneStream) {
  auto link = bind_link();
  auto [phone, conn] = connect_and_take(link, "{\"t\":\"hello\"}\n");
  ASSERT_TRUE(conn);
  auto reply = bytes_of("welcome");
  auto [read, wrote] = run(read_and_write_at_once(conn, reply));
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_TRUE(wrote) << wrote.error().to_string();
  EXPECT_EQ(text_of(*read), "{\"t\":\"hello\"}\n");
  auto back = run(phone->read_exact(reply.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(text_of(*back), "welcome");
  run(link.close());
}

struct PhoneLeaves {
  const char* name;
  // Test listings show the case by its name rather than its bytes.
  friend void PrintTo(const PhoneLeaves& c, std::ostream* os) { *os << c.name; }
  bool opened_stream;
};

class LinkAfterPhoneClosedTest : public LinkTest, public ::testing::WithParamInterface<PhoneLeaves> {};

TEST_P(LinkAfterPhoneClosedTest, ReadGivesEndOfStreamAndWriteSaysTheLinkIsClosed) {
  auto link = bind_link();
  auto [phone, conn] = connect_and_take(link, GetParam().opened_stream ? "hi\n" : "");
  ASSERT_TRUE(conn);
  if (GetParam().opened_stream) {
    auto first = run(conn->read(65536));
    ASSERT_TRUE(first);
    EXPECT_EQ(text_of(*first), "hi\n");
  }
  phone->close(0, "bye");
  auto read = run(conn->read(65536));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(read->empty());
  auto frame = bytes_of("frame");
  auto wrote = run(conn->write_all(frame));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().to_string(), "the link is closed: closed by the peer (code 0): bye");
  run(link.close());
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkAfterPhoneClosedTest,
                         ::testing::Values(PhoneLeaves{"AfterItsHello", true}, PhoneLeaves{"BeforeAnyStream", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- closing

asio::awaitable<void> write_then_close(std::shared_ptr<PhoneConnection> conn, std::vector<std::uint8_t> bytes,
                                       std::string reason) {
  (void)co_await conn->write_all(bytes);
  co_await conn->close(reason);
}

// Settings whose finish limit never runs out within a test, so that how fast
// a busy machine moves the bytes decides nothing.
LinkSettings unlimited_finish() {
  LinkSettings settings;
  settings.finish_limit = std::chrono::hours(1);
  return settings;
}

TEST_F(LinkTest, CloseFinishesTheStreamThenSendsTheReasonToAReadingPhone) {
  auto link = bind_link(unlimited_finish());
  auto [phone, conn] = connect_and_take(link, "hello\n");
  ASSERT_TRUE(conn);
  ASSERT_TRUE(run(conn->read(65536)));
  auto frames = pattern(3 * 100'000);
  auto closing = asio::co_spawn(rt.new_strand(), write_then_close(conn, frames, "takeover"), asio::use_future);
  // Every byte, then the stream's end, then the connection's close.
  auto got = run(phone->read_to_end());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, frames);
  auto reason = run(phone->closed());
  EXPECT_EQ(reason.kind, QuicCloseReason::Kind::PeerApplication);
  EXPECT_EQ(reason.code, 0u);
  EXPECT_EQ(reason.reason, "takeover");
  EXPECT_EQ(reason.reason.size(), 8u);
  closing.get();
  run(link.close());
}

// A phone that stopped reading: the host's writer fills every window and
// waits inside write_all, holding the send lock.
asio::awaitable<Result<void>> write_all_of(std::shared_ptr<PhoneConnection> conn, std::vector<std::uint8_t> bytes) {
  co_return co_await conn->write_all(bytes);
}

asio::awaitable<bool> close_within(std::shared_ptr<PhoneConnection> conn, std::string reason,
                                   std::chrono::milliseconds limit) {
  auto c = conn->close(std::move(reason));
  co_return co_await with_timeout(limit, std::move(c));
}

TEST_F(LinkTest, CloseGivesUpOnTheFinishAfterItsLimit) {
  LinkSettings settings;
  settings.finish_limit = 300ms;
  auto link = bind_link(settings);
  auto [phone, conn] = connect_and_take(link, "hello\n");
  ASSERT_TRUE(conn);
  // Far more than the phone's receive window and the host's send buffer:
  // the write cannot finish while the phone does not read.
  auto write = asio::co_spawn(rt.new_strand(), write_all_of(conn, pattern(8 << 20)), asio::use_future);
  // The writer holds the send lock once the host holds its bytes.
  ASSERT_TRUE(wait_for_condition([&] { return link.endpoint_stats().buffered >= (1u << 20); }, 10s));
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(close_within(conn, "x", 120s))) << "close did not end";
  auto took = std::chrono::steady_clock::now() - started;
  // The finish had its full limit: the phone never took the stream's end.
  EXPECT_GE(took, settings.finish_limit);
  auto reason = run(phone->closed());
  EXPECT_EQ(reason.kind, QuicCloseReason::Kind::PeerApplication);
  EXPECT_EQ(reason.reason, "x");
  auto wrote = write.get();
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().to_string(), "the link is closed: closed (code 0): x");
  run(link.close());
}

TEST_F(LinkTest, CloseNowDuringCloseEndsItPromptly) {
  auto link = bind_link(unlimited_finish());
  auto [phone, conn] = connect_and_take(link, "hello\n");
  ASSERT_TRUE(conn);
  // More than the phone's receive window: the host holds the rest, and the
  // stream's end behind it, while the phone does not read.
  ASSERT_TRUE(run(conn->write_all(pattern((1 << 20) + (64 << 10)))));
  auto closing = asio::co_spawn(rt.new_strand(), close_within(conn, "slow", 120s), asio::use_future);
  // A write fails once the close has finished the stream: the close then
  // waits for the phone to receive it.
  auto probe = bytes_of("x");
  for (;;) {
    auto wrote = run(conn->write_all(probe));
    if (wrote) continue;  // it came before the close
    EXPECT_EQ(wrote.error().to_string(), "write failed: the stream was finished");
    break;
  }
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  conn->close_now("now");
  // The finish limit is an hour away: only close_now ends the waiting close.
  EXPECT_TRUE(closing.get()) << "close did not end";
  auto reason = run(phone->closed());
  EXPECT_EQ(reason.reason, "now");
  run(link.close());
}

TEST_F(LinkTest, CloseWithoutAStreamClosesAtOnce) {
  auto link = bind_link(unlimited_finish());
  auto [phone, conn] = connect_and_take(link);
  ASSERT_TRUE(conn);
  // With no stream there is nothing to finish: it does not wait for the limit.
  EXPECT_TRUE(run(close_within(conn, "no hello", 120s)));
  auto reason = run(phone->closed());
  EXPECT_EQ(reason.kind, QuicCloseReason::Kind::PeerApplication);
  EXPECT_EQ(reason.reason, "no hello");
  run(link.close());
}

// ---- path

TEST_F(LinkTest, PathShowsThePhonesAddressUntilTheConnectionEnds) {
  auto link = bind_link();
  auto [phone, conn] = connect_and_take(link);
  ASSERT_TRUE(conn);
  auto snap = conn->path();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->address.kind, TransportAddress::Kind::Ip);
  EXPECT_EQ(snap->address.ip.address(), kLoopback.address());
  EXPECT_FALSE(snap->relayed);
  EXPECT_EQ(snap->address, conn->path()->address);
  conn->close_now("gone");
  EXPECT_FALSE(conn->path());
  run(link.close());
}

struct RttCase {
  std::uint64_t seconds;
  std::uint32_t nanos;
  std::uint64_t ms;
};

class RttMsTest : public ::testing::TestWithParam<RttCase> {};

TEST_P(RttMsTest, WholeMillisecondsSaturating) {
  EXPECT_EQ(rtt_ms(RttEstimate{GetParam().seconds, GetParam().nanos}), GetParam().ms);
}

constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
INSTANTIATE_TEST_SUITE_P(Cases, RttMsTest,
                         ::testing::Values(RttCase{1, 234'500'000, 1234}, RttCase{0, 999'999, 0},
                                           RttCase{0, 999'999'999, 999},
                                           // Up to exactly the largest value there is no overflow.
                                           RttCase{kMaxU64 / 1000, 614'000'000, kMaxU64 - 1},
                                           RttCase{kMaxU64 / 1000, 615'000'000, kMaxU64},
                                           RttCase{kMaxU64 / 1000, 616'000'000, kMaxU64},
                                           RttCase{kMaxU64 / 1000 + 1, 0, kMaxU64}, RttCase{kMaxU64, 0, kMaxU64}));

}  // namespace
}  // namespace hoplark::link
