// The relay's writes on loopback, with clients whose sockets and reads the
// test sets: a ping flood is answered with one pong at a time, a proven
// client silent for the silence limit is closed then, whenever its next
// ping is due, a client that asks and never reads is closed once the
// relay's writes to it make no progress for the limit, before the upgrade
// as after it, and one that reads slowly but steadily is kept, losing only
// what passes its queue, as is one whose path goes dark, silent both ways,
// up to the silence limit, while one that is heard from as nothing sent to
// it is acknowledged is closed at the stall limit. Time passes on a clock
// the test drives, only where a slow machine cannot make a client look
// slower than it is.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_future.hpp>

#include "base/clock.h"
#include "base/runtime.h"
#include "base_testing/bytes.h"
#include "base_testing/condition.h"
#include "link/relay/relay_frames.h"
#include "link/relay/websocket.h"
#include "relay/tcp_sending.h"
#include "relay_testing/relay_on_thread.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::bytes_of;
using hoplark::base_testing::wait_for_condition;
using link::link_testing::key_of;
using relay_testing::id_of;
using relay_testing::Peer;
using relay_testing::RelayTest;

// A relay client written out by hand, for what the link's client never does:
// its socket set up before it connects as a phone on a slow link (or an
// attacker) would announce it, a small receive buffer and segment size; and
// its messages written and read raw, pings and pipelined requests among them.
struct SocketSetup {
  // Bytes; 0 leaves the system's default.
  int receive_buffer = 0;
  int segment = 0;
};

class RawClient {
 public:
  // TLS to the relay on `port`; when `key` is given, upgraded to the relay's
  // WebSocket with the key proven and the welcome taken.
  static asio::awaitable<Result<std::shared_ptr<RawClient>>> connect(std::uint16_t port, link::TlsCredentials trust,
                                                                     std::optional<link::HostKey> key,
                                                                     SocketSetup options = {}) {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex, asio::ip::tcp::v4());
    if (options.receive_buffer)
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof(int));
    if (options.segment) setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &options.segment, sizeof(int));
    auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("cannot connect", Error(ec.message()));
    auto tls = co_await link::TlsStream::start_client(std::move(socket), "localhost", trust, 10s);
    if (!tls) co_return std::unexpected(tls.error());
    auto c = std::make_shared<RawClient>(*tls);
    if (!key) co_return c;
    const std::string upgrade =
        "GET /v1/relay HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (auto ok = co_await c->write(bytes_of(upgrade)); !ok) co_return std::unexpected(ok.error());
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::array<std::uint8_t, 1> byte;
      auto n = co_await c->tls->read_some(byte);
      if (!n || *n == 0) co_return fail("the upgrade was not answered");
      head.push_back(static_cast<char>(byte[0]));
    }
    if (!head.starts_with("HTTP/1.1 101")) co_return fail("the upgrade was refused: " + head);
    auto exporter = c->tls->exporter(link::kRelayExporterLabel);
    if (!exporter) co_return std::unexpected(exporter.error());
    link::RelayProve prove{id_of(*key), link::sign_relay_proof(*exporter, key->seed())};
    if (auto ok = co_await c->send(link::WsOpcode::Binary, link::write_relay_frame(prove)); !ok)
      co_return std::unexpected(ok.error());
    auto welcome = co_await c->next();
    if (!welcome) co_return std::unexpected(welcome.error());
    co_return c;
  }

  explicit RawClient(std::shared_ptr<link::TlsStream> t) : tls(std::move(t)) {}
  ~RawClient() { tls->close(); }

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) { return tls->write_all(bytes); }
  // One message, masked as a client's are.
  asio::awaitable<Result<void>> send(link::WsOpcode op, std::span<const std::uint8_t> payload) {
    auto frame = link::websocket_frame(op, payload, 0x01020304);
    co_return co_await write(frame);
  }
  // The next whole message; each socket read takes at most what one read
  // of the TLS stream gives.
  asio::awaitable<Result<link::WsMessage>> next() {
    for (;;) {
      auto m = reader.next();
      if (!m) co_return fail(m.error().text);
      if (*m) co_return std::move(**m);
      std::array<std::uint8_t, 1024> buf;
      auto n = co_await tls->read_some(buf);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return fail("the relay ended the connection");
      reader.feed(std::span(buf.data(), *n));
    }
  }

  // The path to this client drops every segment that carries bytes to it,
  // as a dark path would, or carries them again. Its own segments still
  // reach the relay, and the relay's bare acknowledgements still reach it,
  // so that it does not send its own again.
  bool drop_bytes_to_me(bool drop) {
    int fd = tls->native_handle();
    int unused = 0;
    if (!drop) return setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0;
    // The filter sees the segment from its TCP header on: it carries bytes
    // when it is longer than the header (the high half of byte 12, in
    // words).
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 12),        // byte 12: the header length in its high half
        BPF_STMT(BPF_ALU | BPF_RSH | BPF_K, 4),        // in words
        BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),        // in bytes
        BPF_STMT(BPF_MISC | BPF_TAX, 0),               // kept aside
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),         // the segment's length
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 1),  // longer than its header?
        BPF_STMT(BPF_RET | BPF_K, 0),                  // then dropped
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),         // else taken whole
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
  }
  // Segments the system dropped for this client's socket.
  std::uint32_t dropped() {
    std::array<std::uint32_t, SK_MEMINFO_VARS> info{};
    socklen_t size = sizeof info;
    if (getsockopt(tls->native_handle(), SOL_SOCKET, SO_MEMINFO, info.data(), &size) != 0) return 0;
    return info[SK_MEMINFO_DROPS];
  }

  std::shared_ptr<link::TlsStream> tls;
  link::WsReader reader{link::WsReader::Role::Client, 1 << 16};
};

class RelayWriteTest : public RelayTest {
 protected:
  template <class T>
  T on(const asio::any_io_executor& strand, asio::awaitable<T> task) {
    return asio::co_spawn(strand, std::move(task), asio::use_future).get();
  }
  std::shared_ptr<RawClient> raw(const asio::any_io_executor& strand, std::optional<link::HostKey> key,
                                 SocketSetup options = {}) {
    auto c = on(strand, RawClient::connect(relay_->port(), target_.trust, key, options));
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
  }
  static constexpr std::chrono::milliseconds kLimit = 1s;
  // The silence limit of a test that gives one: the defaults' proportion to
  // the stall limit.
  static constexpr std::chrono::milliseconds kSilent = 9s;

  // Starts the relay on the test's clock, with a stall limit of `kLimit`,
  // requests given all the time they take and clients all the silence they
  // keep; `more` sets the rest.
  void start_on_clock(RelayLimits limits = {}, const std::function<void(RelayServerOptions&)>& more = {}) {
    start(limits, [&](RelayServerOptions& o) {
      o.clock = clock_;
      o.stall_limit = kLimit;
      o.request_limit = 600s;
      o.silent_limit = 24h;
      if (more) more(o);
    });
  }

  // Moves the relay's clock a step at a time until `done`: however slowly
  // the machine runs, a client that takes nothing makes no progress, so
  // time passes only as the test moves it.
  bool advance_until(std::chrono::milliseconds step, const std::function<bool()>& done) {
    return wait_for_condition(
        [&] {
          clock_->advance(step);
          return done();
        },
        60s);
  }

  // Waits until the watch has looked at every connection twice since the
  // relay's clock last moved, so that one whole look saw the clock as it is.
  bool step_seen() {
    const auto seen = relay_->watched();
    return wait_for_condition([&] { return relay_->watched() >= seen + 2; }, 60s);
  }

  // Moves the relay's clock a step at a time, each seen by the watch, after
  // `each_step` (when given), until the relay has no connection left or
  // twice the silence limit has passed; how far the clock moved.
  std::chrono::nanoseconds steps_until_closed(const std::function<void()>& each_step = {}) {
    const auto from = clock_->mono_now();
    while (relay_->connections() > 0 && clock_->mono_now() - from < 2 * kSilent) {
      if (each_step) each_step();
      clock_->advance(kLimit / 8);
      if (!step_seen()) break;
    }
    return clock_->mono_now() - from;
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(RelayWriteTest, APingFloodIsAnsweredWithOnePongForTheLatestPing) {
  start();
  auto strand = rt_.new_strand();
  auto c = raw(strand, key_of(1));
  ASSERT_TRUE(c);
  // A hundred pings in one TLS record: the relay takes them all before its
  // writer has a turn.
  std::vector<std::uint8_t> pings;
  for (int i = 0; i < 100; ++i) {
    auto ping = link::websocket_frame(link::WsOpcode::Ping,
                                      std::vector<std::uint8_t>(120, static_cast<std::uint8_t>(i)), 0x01020304);
    pings.insert(pings.end(), ping.begin(), ping.end());
  }
  ASSERT_LT(pings.size(), 16384u);
  ASSERT_TRUE(on(strand, c->write(pings)));
  auto pong = on(strand, c->next());
  ASSERT_TRUE(pong) << pong.error();
  EXPECT_EQ(pong->op, link::WsOpcode::Pong);
  EXPECT_EQ(pong->payload, std::vector<std::uint8_t>(120, 99));
  // The next pong answers the next ping: none of the flood's was left over.
  ASSERT_TRUE(on(strand, c->send(link::WsOpcode::Ping, bytes_of("marker"))));
  auto next = on(strand, c->next());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->op, link::WsOpcode::Pong);
  EXPECT_EQ(next->payload, bytes_of("marker"));
}

TEST_F(RelayWriteTest, AProvenClientIsDroppedOnceSilentForTheLimitWhateverItsNextPingIsDue) {
  // The relay pings on real time, and its next ping is due long after the
  // test ends: a relay that looked at a client's silence only as it pings
  // would keep every one of these. Silence counts from what last came, so a
  // client heard a step before the limit gets the limit again from then.
  constexpr auto kStep = kLimit / 8;
  constexpr std::chrono::milliseconds kShortSilence = 2s;
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> pings_at;
  };
  for (const auto& c : {Case{"silent from its proof on", std::nullopt},
                        Case{"heard a step before the limit, silent since", kShortSilence - kStep}}) {
    SCOPED_TRACE(c.name);
    start_on_clock({}, [&](RelayServerOptions& o) {
      o.silent_limit = kShortSilence;
      o.ping_interval = 1h;
    });
    auto strand = rt_.new_strand();
    auto client = raw(strand, key_of(1));
    ASSERT_TRUE(client);
    const auto from = clock_->mono_now();
    const auto took = steps_until_closed([&] {
      if (!c.pings_at || clock_->mono_now() - from != *c.pings_at) return;
      // The pong shows the relay read the ping before its clock moves on.
      ASSERT_TRUE(on(strand, client->send(link::WsOpcode::Ping, bytes_of("still here"))));
      auto pong = on(strand, with_timeout(60s, client->next()));
      ASSERT_TRUE(pong && *pong) << "no pong";
      EXPECT_EQ((*pong)->op, link::WsOpcode::Pong);
    });
    const auto heard = c.pings_at.value_or(0ms);
    EXPECT_EQ(relay_->connections(), 0u) << "the silent client is never closed";
    EXPECT_GE(took, heard + kShortSilence);
    EXPECT_LT(took, heard + kShortSilence + kStep) << "closed at a later look than the first past the limit";
    EXPECT_EQ(relay_->members(), 0u);
    EXPECT_EQ(relay_->stalled(), 0u) << "closed as a client that takes nothing";
  }
}

// Pipelines record lookups, a batch at a time, until the relay ends the
// connection; never reads.
asio::awaitable<void> pipeline(std::shared_ptr<RawClient> c, std::shared_ptr<std::atomic<bool>> ended) {
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += "GET /v1/records/" + std::string(64, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  while (co_await c->write(bytes_of(batch))) {
  }
  *ended = true;
}

TEST_F(RelayWriteTest, AClientThatPipelinesRequestsAndNeverReadsIsClosedOnceTheWritesStall) {
  // It is the stalled writes that end it, not the requests' deadline.
  start_on_clock();
  auto strand = rt_.new_strand();
  auto c = raw(strand, std::nullopt, {.receive_buffer = 4096});
  ASSERT_TRUE(c);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(strand, pipeline(c, ended), asio::detached);
  // The relay's answers fill what the client's socket and the relay's take,
  // and its writes wait.
  ASSERT_TRUE(advance_until(kLimit / 8, [&] { return relay_->stalled() == 1 && relay_->connections() == 0; }));
  EXPECT_TRUE(wait_for_condition([&] { return ended->load(); }, 60s)) << "the client's writes end with it";
}

TEST_F(RelayWriteTest, AClientWhosePathGoesDarkWithAPongInFlightIsKeptPastTheLimit) {
  // A proven idle client pings, and its path goes dark before the pong
  // reaches it (a phone in a lift): the relay's system holds the pong, sent
  // and never acknowledged, and nothing else waits for the client. When the
  // path comes back, the system delivers it.
  start_on_clock();
  auto dark_strand = rt_.new_strand();
  auto dark = raw(dark_strand, key_of(1));
  ASSERT_TRUE(dark);
  ASSERT_TRUE(dark->drop_bytes_to_me(true));
  ASSERT_TRUE(on(dark_strand, dark->send(link::WsOpcode::Ping, bytes_of("in the lift"))));
  ASSERT_TRUE(wait_for_condition([&] { return dark->dropped() > 0; }, 60s)) << "the pong was never sent";
  // The watch is seen to look past the limit by a client that pipelines
  // requests and never reads, which stalls only after the pong went out and
  // is closed once the limit has passed since. A watch that counted the
  // pong as waiting would close the dark client then, or sooner.
  auto strand = rt_.new_strand();
  auto stuck = raw(strand, std::nullopt, {.receive_buffer = 4096});
  ASSERT_TRUE(stuck);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(strand, pipeline(stuck, ended), asio::detached);
  ASSERT_TRUE(advance_until(kLimit / 8, [&] { return relay_->stalled() > 0; }));
  EXPECT_EQ(relay_->stalled(), 1u);
  EXPECT_TRUE(wait_for_condition([&] { return ended->load(); }, 60s)) << "the stuck client is the one closed";
  EXPECT_TRUE(wait_for_condition([&] { return relay_->connections() < 2; }, 60s));
  EXPECT_EQ(relay_->connections(), 1u);
  // The path comes back: the system's next try carries the pong.
  ASSERT_TRUE(dark->drop_bytes_to_me(false));
  auto pong = on(dark_strand, with_timeout(60s, dark->next()));
  ASSERT_TRUE(pong) << "no pong within a minute";
  ASSERT_TRUE(*pong) << pong->error();
  EXPECT_EQ((*pong)->op, link::WsOpcode::Pong);
  EXPECT_EQ((*pong)->payload, bytes_of("in the lift"));
  EXPECT_EQ(relay_->members(), 1u);
}

// A dark path as the network makes it: the client's side drops every
// segment with bytes for it after the relay's system sent it. The relay's
// system resends what is in flight ever more rarely, and what the relay
// writes since waits unsent behind it. The relay's limits keep the
// defaults' proportions: a stall limit of 1 s and a silence limit of 9 s.
class RelayDarkPathTest : public RelayWriteTest {
 protected:
  // Starts the relay. It pings on real time, and often, so that its pings
  // are written while a path is dark however slowly the machine runs; its
  // clock moves only as the test moves it.
  void start_relay() {
    start_on_clock({}, [&](RelayServerOptions& o) {
      o.silent_limit = kSilent;
      o.ping_interval = 100ms;
    });
  }

  // A proven client whose path goes dark once it has pinged, idle from
  // then on, as a phone in a lift is: its pong is dropped, and the relay's
  // pings after it, until the system's first timeout; from then on it sends
  // one segment at a time, and the relay's pings wait unsent behind the
  // pong.
  std::shared_ptr<RawClient> go_dark(const asio::any_io_executor& strand) {
    start_relay();
    auto dark = raw(strand, key_of(1));
    if (!dark) return nullptr;
    EXPECT_TRUE(dark->drop_bytes_to_me(true));
    EXPECT_TRUE(on(strand, dark->send(link::WsOpcode::Ping, bytes_of("in the lift"))));
    if (!held_behind_the_dark(*dark)) return nullptr;
    return dark;
  }

  // A client that pipelines requests before the upgrade and drops every
  // answer: the relay's first answers are in flight, and those after them
  // wait unsent, with its writer, while the client's requests keep coming
  // until the relay's receive window closes, and its window probes after.
  std::shared_ptr<RawClient> pipeline_dark(const asio::any_io_executor& strand) {
    start_relay();
    auto c = raw(strand, std::nullopt);
    if (!c) return nullptr;
    EXPECT_TRUE(c->drop_bytes_to_me(true));
    asio::co_spawn(strand, pipeline(c, std::make_shared<std::atomic<bool>>(false)), asio::detached);
    if (!held_behind_the_dark(*c)) return nullptr;
    return c;
  }

  // Returns once the relay's system holds bytes for `c` unsent behind
  // segments in flight, as it does while the path is dark, and the watch
  // has seen them wait, before the relay's clock moves on.
  bool held_behind_the_dark(RawClient& c) {
    const int relay_end = relay_end_of(c.tls->native_handle());
    EXPECT_GE(relay_end, 0) << "the relay's end of the client's connection is not in this process";
    bool held = wait_for_condition(
        [&] {
          auto h = held_for_peer(relay_end);
          return h && h->in_flight > 0 && h->unsent > 0;
        },
        60s);
    EXPECT_TRUE(held) << "nothing ever waited behind what is in flight";
    EXPECT_GT(c.dropped(), 0u);
    return held && step_seen();
  }

  // The relay's end of a client's connection: the relay runs in this
  // process, so its socket is among this process's descriptors.
  static int relay_end_of(int client) {
    sockaddr_in mine{}, theirs{};
    socklen_t size = sizeof mine;
    if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return -1;
    size = sizeof theirs;
    if (getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_in local{}, remote{};
      socklen_t local_size = sizeof local, remote_size = sizeof remote;
      if (fd == client || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
          getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 || local.sin_family != AF_INET)
        continue;
      if (local.sin_port == theirs.sin_port && remote.sin_port == mine.sin_port &&
          local.sin_addr.s_addr == theirs.sin_addr.s_addr && remote.sin_addr.s_addr == mine.sin_addr.s_addr)
        return fd;
    }
    return -1;
  }

  // The messages the client reads once its path is back, up to the pong
  // for `payload`: none, when it does not come within a minute.
  std::optional<std::vector<link::WsMessage>> read_to_pong(const asio::any_io_executor& strand, RawClient& c,
                                                           const std::vector<std::uint8_t>& payload) {
    std::vector<link::WsMessage> got;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto m = on(strand, with_timeout(give_up - std::chrono::steady_clock::now(), c.next()));
      if (!m || !*m) return std::nullopt;
      got.push_back(std::move(**m));
      if (got.back().op == link::WsOpcode::Pong && got.back().payload == payload) return got;
    }
    return std::nullopt;
  }
};

TEST_F(RelayDarkPathTest, AClientWhosePathGoesDarkIsKeptWhileTheRelaysPingsWaitBehindItsPong) {
  auto strand = rt_.new_strand();
  auto dark = go_dark(strand);
  ASSERT_TRUE(dark);
  // Past the stall limit and within the silence limit, on the relay's
  // clock; then the watch looks at it, twice over. A watch that took the
  // pings held behind the pong for a client that does not read would close
  // the dark client then.
  clock_->advance(kLimit + kLimit / 8);
  ASSERT_TRUE(step_seen());
  EXPECT_EQ(relay_->stalled(), 0u);
  EXPECT_EQ(relay_->connections(), 1u);
  // The path comes back and the client pings again: the system's next try
  // carries the pong, the relay's pings and the new pong after them.
  ASSERT_TRUE(dark->drop_bytes_to_me(false));
  ASSERT_TRUE(on(strand, dark->send(link::WsOpcode::Ping, bytes_of("out of the lift"))));
  auto got = read_to_pong(strand, *dark, bytes_of("out of the lift"));
  ASSERT_TRUE(got) << "no pong within a minute of the path's return";
  EXPECT_EQ(got->front().op, link::WsOpcode::Pong);
  EXPECT_EQ(got->front().payload, bytes_of("in the lift"));
  EXPECT_TRUE(std::any_of(got->begin(), got->end(), [](auto& m) { return m.op == link::WsOpcode::Ping; }))
      << "the relay's pings written while the path was dark arrive";
  EXPECT_EQ(relay_->members(), 1u);
  EXPECT_EQ(relay_->stalled(), 0u);
}

TEST_F(RelayDarkPathTest, ASilentClientOnAPathThatStaysDarkIsKeptUpToTheSilenceLimitAndNoLonger) {
  auto strand = rt_.new_strand();
  auto dark = go_dark(strand);
  ASSERT_TRUE(dark);
  const auto took = steps_until_closed();
  EXPECT_EQ(relay_->connections(), 0u) << "the dark client is never closed";
  EXPECT_GE(took, kSilent);
  EXPECT_LT(took, kSilent + kLimit);
  EXPECT_EQ(relay_->members(), 0u);
}

TEST_F(RelayDarkPathTest, AClientHeardFromWhileNothingSentToItIsAcknowledgedIsClosedAtTheStallLimit) {
  // A dark path is silent both ways. A client whose segments reach the
  // relay while nothing the relay sends it is acknowledged drops what
  // comes to it: it holds its queue no longer than a client that stops
  // reading, however often it speaks.
  struct Case {
    const char* name;
    bool proven;
  };
  for (const auto& c : {Case{"a proven client that pings at every step", true},
                        Case{"a client that pipelines requests before the upgrade", false}}) {
    SCOPED_TRACE(c.name);
    auto strand = rt_.new_strand();
    auto client = c.proven ? go_dark(strand) : pipeline_dark(strand);
    ASSERT_TRUE(client);
    const auto took = steps_until_closed([&] {
      if (c.proven) (void)on(strand, client->send(link::WsOpcode::Ping, bytes_of("still here")));
    });
    EXPECT_EQ(relay_->connections(), 0u) << "the client is never closed";
    EXPECT_GE(took, kLimit);
    EXPECT_LT(took, kSilent) << "held as long as a silent client";
    EXPECT_EQ(relay_->stalled(), 1u);
    EXPECT_EQ(relay_->members(), 0u);
  }
}

TEST_F(RelayWriteTest, AProvenClientThatStopsReadingIsClosedWhenAllThatWaitsIsUnsentInTheSystem) {
  // What its peer sends it is less than the system takes unsent, so the
  // relay's queue and TLS stream empty at once: only the system's count of
  // unsent bytes shows that the client takes none of it.
  start_on_clock();
  auto strand = rt_.new_strand();
  auto idle = raw(strand, key_of(1), {.receive_buffer = 1024, .segment = 536});
  ASSERT_TRUE(idle);
  auto sender = peer(2);
  ASSERT_TRUE(sender->connected()) << sender->error;
  ASSERT_TRUE(sender->send_many(id_of(key_of(1)), std::vector<std::uint8_t>(1000, 5), 8));
  ASSERT_TRUE(advance_until(kLimit / 8, [&] { return relay_->stalled() == 1 && relay_->members() == 1; }))
      << "the client that stopped reading is kept";
  EXPECT_EQ(relay_->counters().forwarded, 8u);
}

// Reads what the relay sends, moving the clock a step at each read of the
// socket (at most its small receive buffer), until told to stop; counts the
// datagrams. Each step's acknowledgement leaves at once rather than after
// the system's usual delay, so the relay hears of a step as it is taken,
// and steps come further apart than the relay looks at its writes, so it
// sees them one by one.
asio::awaitable<void> read_slowly(std::shared_ptr<RawClient> c, std::shared_ptr<ManualClock> clock,
                                  std::chrono::milliseconds step, std::shared_ptr<std::atomic<int>> datagrams,
                                  std::shared_ptr<std::atomic<bool>> stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  while (!*stop) {
    if (!c->reader.has_whole_frame() && !c->tls->has_whole_record()) {
      int on = 1;
      setsockopt(c->tls->native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      clock->advance(step);
      pause.expires_after(50ms);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    auto m = co_await c->next();
    if (!m) co_return;
    auto f = link::read_relay_frame(m->payload);
    if (f && std::holds_alternative<link::RelayReceive>(*f)) ++*datagrams;
  }
}

TEST_F(RelayWriteTest, AClientThatReadsSlowlyButSteadilyIsKeptAndLosesOnlyWhatPassesItsQueue) {
  // The clock moves only as the slow client reads, a step each socket read
  // of a few kilobytes: a client that reads is never more than a step
  // behind, however late the machine lets it read. Two steps are far less
  // than the system's buffers hold for it, so only what the system hears it
  // take, not what the relay's socket takes, can tell that it reads.
  constexpr auto kStep = 100ms;
  constexpr int kLimitSteps = 2;
  RelayLimits limits;
  limits.queue_bytes = 64 * 1024;
  limits.rate_bytes_per_second = 1ull << 40;
  limits.burst_bytes = 1ull << 40;
  start_on_clock(limits, [&](RelayServerOptions& o) { o.stall_limit = kLimitSteps * kStep; });
  auto strand = rt_.new_strand();
  auto slow = raw(strand, key_of(1), {.receive_buffer = 1024, .segment = 536});
  ASSERT_TRUE(slow);
  auto sender = peer(2);
  ASSERT_TRUE(sender->connected()) << sender->error;
  auto datagrams = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(strand, read_slowly(slow, clock_, kStep, datagrams, stop), asio::detached);
  const auto start_time = clock_->mono_now();
  std::vector<std::uint8_t> dgram(1000, 5);
  bool told = false;
  // Far more than it reads, for many stall limits of the reader's steps
  // (the real time is only a bound on a reader that stopped).
  const auto give_up = std::chrono::steady_clock::now() + 5min;
  while (clock_->mono_now() - start_time < 15 * kLimitSteps * kStep) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the reader stopped reading";
    ASSERT_TRUE(sender->send_many(id_of(key_of(1)), dgram, 20));
    if (!told) told = sender->wait_for<link::RelayLimited>({}, 1ms).has_value();
    ASSERT_EQ(relay_->stalled(), 0u);
  }
  EXPECT_TRUE(told || sender->wait_for<link::RelayLimited>().has_value()) << "the sender is told of the limit";
  EXPECT_GT(relay_->counters().dropped_queue, 0u);
  EXPECT_EQ(relay_->stalled(), 0u);
  EXPECT_EQ(relay_->members(), 2u);
  // Still carrying datagrams.
  auto before = datagrams->load();
  ASSERT_TRUE(wait_for_condition([&] { return datagrams->load() > before; }, 60s));
  *stop = true;
}

}  // namespace
}  // namespace hoplark::relay
