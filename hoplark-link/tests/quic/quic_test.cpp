// The QUIC endpoint over real loopback sockets: who may connect, what the
// server learns about the client, streams, close reasons, and the answers
// to packets that belong to no connection.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <ostream>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/random.h"
#include "base/runtime.h"
#include "base_testing/bytes.h"
#include "link/quic/quic.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using hoplark::base_testing::bytes_of;
using hoplark::base_testing::text_of;

Ed25519Seed new_seed() {
  return *random_bytes<32>();
}

QuicSettings settings_for(const Ed25519Seed& seed, std::vector<std::string> alpns = {"hoplark/1"}) {
  auto s = QuicSettings::minimal();
  s.set_secret_key(HostKey(seed));
  s.set_alpns(std::move(alpns));
  EXPECT_TRUE(s.set_bind_address(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  return s;
}

udp::endpoint v4_address(const QuicEndpoint& e) {
  for (auto& a : e.local_addresses()) {
    if (a.address().is_v4()) return a;
  }
  return {};
}

asio::awaitable<Result<std::string>> read_to_end(QuicRecvStream recv) {
  std::string all;
  for (;;) {
    auto chunk = co_await recv.read_chunk(65536);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return all;
    all += text_of(**chunk);
  }
}

asio::awaitable<Result<void>> write_all(QuicSendStream& send, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = co_await send.write_some(bytes);
    if (!n) co_return std::unexpected(n.error());
    bytes = bytes.subspan(*n);
  }
  co_return Result<void>{};
}

// The server side of one connection: accept, complete the handshake, echo
// the one stream back, and report whom it talked to.
struct Served {
  EndpointId peer{};
  std::string got;
};

// The server's next connection, its handshake complete.
asio::awaitable<Result<QuicConnection>> accept_connection(QuicEndpoint server) {
  auto attempt = co_await server.accept();
  if (!attempt) co_return fail("no attempt");
  auto connecting = attempt->accept();
  if (!connecting) co_return std::unexpected(connecting.error());
  co_return co_await connecting->handshake();
}

// Echoes one stream of the connection back; the bytes it got.
asio::awaitable<Result<std::string>> echo_stream(QuicConnection& conn) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return std::unexpected(stream.error());
  auto got = co_await read_to_end(stream->recv);
  if (!got) co_return std::unexpected(got.error());
  auto echo = bytes_of(*got);
  if (auto w = co_await write_all(stream->send, echo); !w) co_return std::unexpected(w.error());
  if (auto f = stream->send.finish(); !f) co_return std::unexpected(f.error());
  // The peer may close as soon as it has read everything, before it
  // acknowledges the end.
  (void)co_await stream->send.received();
  co_return got;
}

asio::awaitable<Result<Served>> serve_echo(QuicEndpoint server) {
  auto conn = co_await accept_connection(server);
  if (!conn) co_return std::unexpected(conn.error());
  Served out;
  out.peer = conn->peer_id();
  auto got = co_await echo_stream(*conn);
  if (!got) co_return std::unexpected(got.error());
  out.got = *got;
  co_return out;
}

// Sends the text on a new stream of the connection and reads the echo.
asio::awaitable<Result<std::string>> echo_over(QuicConnection& conn, std::string text) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return std::unexpected(stream.error());
  auto bytes = bytes_of(text);
  if (auto w = co_await write_all(stream->send, bytes); !w) co_return std::unexpected(w.error());
  if (auto f = stream->send.finish(); !f) co_return std::unexpected(f.error());
  auto echoed = co_await read_to_end(stream->recv);
  if (!echoed) co_return std::unexpected(echoed.error());
  // The peer may close as soon as it has echoed everything.
  (void)co_await stream->send.received();
  co_return echoed;
}

asio::awaitable<Result<std::string>> echo_through(QuicEndpoint client, udp::endpoint to, EndpointId server,
                                                  std::string text) {
  auto conn = co_await client.connect(to, server);
  if (!conn) co_return std::unexpected(conn.error());
  co_return co_await echo_over(*conn, std::move(text));
}

class QuicTest : public ::testing::Test {
 protected:
  Runtime rt{2, 2};
  Ed25519Seed server_seed = new_seed();
  Ed25519Seed client_seed = new_seed();

  QuicEndpoint bind(QuicSettings s) {
    auto e = QuicEndpoint::bind(rt.executor(), std::move(s));
    EXPECT_TRUE(e) << e.error().to_string();
    return *e;
  }
};

TEST_F(QuicTest, HandshakeAndEchoAcrossOneStream) {
  auto server = bind(settings_for(server_seed));
  auto client = bind(settings_for(client_seed));
  EXPECT_EQ(server.id(), ed25519_public_key(server_seed));

  auto served = asio::co_spawn(rt.new_strand(), serve_echo(server), asio::use_future);
  std::string text(300'000, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  auto echoed = block_on(rt, echo_through(client, v4_address(server), server.id(), text));
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(*echoed, text);
  auto s = served.get();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->got, text);
  // The id the server reports is the key the client proved, nothing else.
  EXPECT_EQ(s->peer, ed25519_public_key(client_seed));

  block_on(rt, client.close());
  block_on(rt, server.close());
  EXPECT_EQ(server.stats().connections, 0u);
  EXPECT_EQ(server.stats().routes, 0u);
}

// A client that the server must turn away, and how the client hears of it.
struct Refusal {
  const char* name;
  // Test listings show the case by its name rather than its bytes.
  friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
  std::vector<std::string> client_alpns;
  bool pin_wrong_server = false;
  bool claim_other_key = false;
  std::string expected;  // part of the client's failure text
};

class QuicRefusalTest : public QuicTest, public ::testing::WithParamInterface<Refusal> {};

// The server's attempts in the order they came, each taken through its
// handshake, until one completes: how many failed before it, and the one
// that completed.
struct FirstCompleted {
  int failed = 0;
  std::optional<QuicConnection> conn;
};

asio::awaitable<FirstCompleted> first_completed(QuicEndpoint server) {
  FirstCompleted out;
  for (;;) {
    auto attempt = co_await server.accept();
    if (!attempt) co_return out;
    auto connecting = attempt->accept();
    if (connecting) {
      auto conn = co_await connecting->handshake();
      if (conn) {
        out.conn = std::move(*conn);
        co_return out;
      }
    }
    ++out.failed;
  }
}

TEST_P(QuicRefusalTest, HandshakeFailsAndServerHandsOutNothing) {
  const auto& p = GetParam();
  auto server = bind(settings_for(server_seed));
  auto cs = settings_for(client_seed, p.client_alpns);
  if (p.claim_other_key) cs.claimed_public_key = ed25519_public_key(new_seed());
  auto client = bind(std::move(cs));
  auto pinned = p.pin_wrong_server ? ed25519_public_key(new_seed()) : server.id();

  auto conn = block_on(rt, client.connect(v4_address(server), pinned));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().to_string().find(p.expected), std::string::npos) << conn.error().to_string();
  // A client the server takes comes next. Attempts are handed out in the
  // order they came, so the refused one is either gone already or handed
  // out first with a handshake that fails: the first handshake that
  // completes is the taken client's.
  auto welcome_seed = new_seed();
  auto welcome = bind(settings_for(welcome_seed));
  auto served = asio::co_spawn(rt.new_strand(), first_completed(server), asio::use_future);
  auto taken = block_on(rt, welcome.connect(v4_address(server), server.id()));
  ASSERT_TRUE(taken) << taken.error().to_string();
  auto first = served.get();
  EXPECT_LE(first.failed, 1);
  ASSERT_TRUE(first.conn);
  EXPECT_EQ(first.conn->peer_id(), ed25519_public_key(welcome_seed));
  // The server holds the taken connection and nothing of the refused one.
  EXPECT_EQ(server.stats().connections, 1u);
  EXPECT_EQ(server.stats().handshaking, 0u);
  block_on(rt, welcome.close());
  block_on(rt, client.close());
  block_on(rt, server.close());
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicRefusalTest,
                         ::testing::Values(
                             // no_application_protocol (TLS alert 120) from the server.
                             Refusal{"OtherAlpn", {"hoplark/2"}, false, false, "0x178"},
                             Refusal{"LongerAlpn", {"hoplark/10"}, false, false, "0x178"},
                             Refusal{"NoAlpn", {}, false, false, "0x178"},
                             // bad_certificate (42) raised by the client itself.
                             Refusal{"WrongServerKey", {"hoplark/1"}, true, false, "0x12a"},
                             // decrypt_error (51): the signature does not match the claimed key.
                             Refusal{"SomeoneElsesKey", {"hoplark/1"}, false, true, "0x133"}),
                         [](const auto& info) { return std::string(info.param.name); });

asio::awaitable<Result<QuicCloseReason>> close_from_server(QuicEndpoint server, std::string reason) {
  auto conn = co_await accept_connection(server);
  if (!conn) co_return std::unexpected(conn.error());
  // Close once the client has surely finished its handshake too.
  auto stream = co_await conn->accept_bi();
  if (!stream) co_return std::unexpected(stream.error());
  auto bytes = bytes_of(reason);
  conn->close(0, bytes);
  co_return *conn->close_reason();
}

asio::awaitable<Result<QuicCloseReason>> wait_for_close(QuicEndpoint client, udp::endpoint to, EndpointId id) {
  auto conn = co_await client.connect(to, id);
  if (!conn) co_return std::unexpected(conn.error());
  auto stream = co_await conn->open_bi();
  if (!stream) co_return std::unexpected(stream.error());
  std::uint8_t one = 1;
  if (auto w = co_await stream->send.write_some(std::span(&one, 1)); !w) co_return std::unexpected(w.error());
  co_await conn->closed();
  co_return *conn->close_reason();
}

TEST_F(QuicTest, CloseReasonBytesReachThePeer) {
  auto server = bind(settings_for(server_seed));
  auto client = bind(settings_for(client_seed));
  auto local = asio::co_spawn(rt.new_strand(), close_from_server(server, "takeover"), asio::use_future);
  auto remote = block_on(rt, wait_for_close(client, v4_address(server), server.id()));
  ASSERT_TRUE(remote) << remote.error().to_string();
  EXPECT_EQ(remote->kind, QuicCloseReason::Kind::PeerApplication);
  EXPECT_EQ(remote->code, 0u);
  EXPECT_EQ(remote->reason, "takeover");
  EXPECT_EQ(remote->text(), "closed by the peer (code 0): takeover");
  auto mine = local.get();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->kind, QuicCloseReason::Kind::LocalApplication);
  block_on(rt, server.close());
}

asio::awaitable<std::optional<QuicCloseReason>> write_then_wait_for_close(QuicConnection conn) {
  auto stream = co_await conn.open_bi();
  if (!stream) co_return std::nullopt;
  // Large enough to be answered with a reset.
  std::vector<std::uint8_t> bytes(300, 1);
  (void)co_await stream->send.write_some(bytes);
  auto closed = conn.closed();
  if (!co_await with_timeout(5s, std::move(closed))) co_return std::nullopt;
  co_return conn.close_reason();
}

TEST_F(QuicTest, RestartedEndpointResetsItsOldConnectionsAtOnce) {
  std::optional<QuicEndpoint> server = bind(settings_for(server_seed));
  auto at = v4_address(*server);
  auto client = bind(settings_for(client_seed));
  auto id = server->id();
  auto conn = block_on(rt, client.connect(at, id));
  ASSERT_TRUE(conn) << conn.error().to_string();
  // The host goes away without a word (as a crashed process would) and
  // comes back on the same address with the same key. Letting go of the
  // last handle frees the old sockets at once.
  server.reset();
  auto restarted = settings_for(server_seed);
  ASSERT_TRUE(restarted.set_bind_address(at));
  auto again = QuicEndpoint::bind(rt.executor(), restarted);
  ASSERT_TRUE(again) << again.error().to_string();
  server = std::move(*again);
  auto reason = block_on(rt, write_then_wait_for_close(*conn));
  ASSERT_TRUE(reason) << "the client did not learn that its connection is gone";
  EXPECT_EQ(reason->kind, QuicCloseReason::Kind::Reset);
  block_on(rt, server->close());
}

// What the endpoint answers to a datagram that belongs to no connection.
struct Stray {
  const char* name;
  // Test listings show the case by its name rather than its bytes.
  friend void PrintTo(const Stray& c, std::ostream* os) { *os << c.name; }
  std::vector<std::uint8_t> head;  // the first bytes; the rest is filler
  std::size_t size;
  enum class Answer { None, Reset, VersionNegotiation } answer;
};

class QuicStrayTest : public QuicTest, public ::testing::WithParamInterface<Stray> {};

TEST_P(QuicStrayTest, AnswersOnlyWhatIsSafe) {
  const auto& p = GetParam();
  auto server = bind(settings_for(server_seed));
  asio::io_context io;
  udp::socket sock(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<std::uint8_t> out(p.size, 0x42);
  std::copy(p.head.begin(), p.head.end(), out.begin());
  sock.send_to(asio::buffer(out), v4_address(server));
  // A stray that must go unanswered is followed by one that is answered: a
  // first flight of an unknown version, whose version negotiation echoes
  // its connection ids. The endpoint answers datagrams in the order they
  // come, so that answer coming first shows the stray got none.
  const std::vector<std::uint8_t> asked_ids{8, 9, 9, 9, 9, 9, 9, 9, 9, 8, 7, 7, 7, 7, 7, 7, 7, 7};
  const std::vector<std::uint8_t> echoed_ids{8, 7, 7, 7, 7, 7, 7, 7, 7, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  if (p.answer == Stray::Answer::None) {
    std::vector<std::uint8_t> answered(1200, 0x42);
    const std::vector<std::uint8_t> head{0xc0, 0xba, 0xba, 0xba, 0xba};
    std::copy(head.begin(), head.end(), answered.begin());
    std::copy(asked_ids.begin(), asked_ids.end(), answered.begin() + 5);
    sock.send_to(asio::buffer(answered), v4_address(server));
  }
  std::vector<std::uint8_t> in(2048);
  udp::endpoint from;
  std::size_t got = 0;
  sock.async_receive_from(asio::buffer(in), from, [&](std::error_code ec, std::size_t n) {
    if (!ec) got = n;
  });
  // A hang guard: the first answer ends the wait.
  io.run_for(std::chrono::minutes(1));
  switch (p.answer) {
    case Stray::Answer::None:
      ASSERT_GT(got, 5 + echoed_ids.size());
      EXPECT_EQ(std::vector<std::uint8_t>(in.begin() + 1, in.begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 0}));
      EXPECT_EQ(
          std::vector<std::uint8_t>(in.begin() + 5, in.begin() + 5 + static_cast<std::ptrdiff_t>(echoed_ids.size())),
          echoed_ids)
          << "the stray was answered";
      break;
    case Stray::Answer::Reset:
      ASSERT_GT(got, 0u);
      EXPECT_LT(got, p.size);  // smaller than what came, so resets cannot loop
      EXPECT_EQ(in[0] & 0xc0, 0x40);
      break;
    case Stray::Answer::VersionNegotiation:
      ASSERT_GT(got, 4u);
      EXPECT_EQ(in[0] & 0x80, 0x80);
      EXPECT_EQ(std::vector<std::uint8_t>(in.begin() + 1, in.begin() + 5), (std::vector<std::uint8_t>{0, 0, 0, 0}));
      break;
  }
  block_on(rt, server.close());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicStrayTest,
    ::testing::Values(Stray{"ShortHeaderOfNoConnection", {0x40}, 200, Stray::Answer::Reset},
                      Stray{"ShortHeaderTooSmallToReset", {0x40}, 40, Stray::Answer::None},
                      Stray{"UnknownVersionFirstFlight",
                            {0xc0, 0xba, 0xba, 0xba, 0xba, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 1, 2, 3, 4, 5, 6, 7, 8},
                            1200,
                            Stray::Answer::VersionNegotiation},
                      Stray{"UnknownVersionSmall",
                            {0xc0, 0xba, 0xba, 0xba, 0xba, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 1, 2, 3, 4, 5, 6, 7, 8},
                            100,
                            Stray::Answer::None},
                      Stray{"InitialTooSmall",
                            {0xc0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 1, 2, 3, 4, 5, 6, 7, 8},
                            300,
                            Stray::Answer::None}),
    [](const auto& info) { return std::string(info.param.name); });

// Echoes n streams of the next connection, which it hands back still open.
asio::awaitable<Result<QuicConnection>> echo_streams(QuicEndpoint server, std::size_t n) {
  auto conn = co_await accept_connection(server);
  if (!conn) co_return std::unexpected(conn.error());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto got = co_await echo_stream(*conn); !got) co_return std::unexpected(got.error());
  }
  co_return conn;
}

// Echoes n streams one after another over one connection, which it hands
// back still open.
asio::awaitable<Result<QuicConnection>> echo_one_by_one(QuicEndpoint client, udp::endpoint to, EndpointId server,
                                                        std::size_t n) {
  auto conn = co_await client.connect(to, server);
  if (!conn) co_return std::unexpected(conn.error());
  for (std::size_t i = 0; i < n; ++i) {
    auto text = fmt::format("stream {}", i);
    auto echoed = co_await echo_over(*conn, text);
    if (!echoed) co_return std::unexpected(echoed.error());
    if (*echoed != text) co_return fail("a wrong echo");
  }
  co_return conn;
}

TEST_F(QuicTest, StreamsDoneWithBothWaysAreForgottenWhileTheConnectionLasts) {
  auto server = bind(settings_for(server_seed));
  auto client = bind(settings_for(client_seed));
  // As many as a server lets its peer open over a connection.
  constexpr std::size_t kStreams = 4;
  auto served = asio::co_spawn(rt.new_strand(), echo_streams(server, kStreams), asio::use_future);
  auto conn = block_on(rt, echo_one_by_one(client, v4_address(server), server.id(), kStreams));
  ASSERT_TRUE(conn) << conn.error().to_string();
  auto server_conn = served.get();
  ASSERT_TRUE(server_conn) << server_conn.error().to_string();
  // Each stream was read to its end and its own end was acknowledged.
  for (auto* e : {&client, &server}) {
    auto stats = e->stats();
    EXPECT_EQ(stats.connections, 1u);
    EXPECT_EQ(stats.streams, 0u);
    EXPECT_EQ(stats.buffered, 0u);
  }
  block_on(rt, client.close());
  block_on(rt, server.close());
}

// A random source that fails from a chosen call on, standing in for the
// system's source failing at any moment.
struct FailingRandom {
  std::atomic<int> calls{0};
  std::atomic<int> fail_from{INT_MAX};

  Result<void> fill(std::span<std::uint8_t> out) {
    if (calls++ >= fail_from) return fail("no entropy");
    return fill_random(out);
  }
};

struct RandomCase {
  const char* name;
  // Test listings show the case by its name rather than its bytes.
  friend void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }
  bool on_server;  // which side's source fails; the other side's works
  // Whether the failing side surely reports a failure inside ngtcp2 (a
  // server may drop the connection before anyone accepted it).
  bool reports_inside;
};

class QuicRandomFailureTest : public QuicTest, public ::testing::WithParamInterface<RandomCase> {
 protected:
  // One exchange over a fresh pair of endpoints, with the failing side's
  // source failing from its `at`-th call after binding (never for INT_MAX).
  // The texts of the failures either side saw.
  struct Outcome {
    std::vector<std::string> errors;
    int calls = 0;  // the failing side's calls after binding
  };

  Outcome exchange(int at) {
    auto source = std::make_shared<FailingRandom>();
    auto server_settings = settings_for(server_seed);
    auto client_settings = settings_for(client_seed);
    auto& failing = GetParam().on_server ? server_settings : client_settings;
    failing.random_source = [source](std::span<std::uint8_t> out) { return source->fill(out); };
    // A peer that goes silent is given up on soon.
    client_settings.handshake_timeout = 1s;
    client_settings.idle_timeout = 1s;
    auto server = bind(std::move(server_settings));
    auto client = bind(std::move(client_settings));
    int bound = source->calls;
    if (at != INT_MAX) source->fail_from = bound + at;

    Outcome out;
    auto served = asio::co_spawn(rt.new_strand(), serve_echo(server), asio::use_future);
    auto echoed = block_on(rt, echo_through(client, v4_address(server), server.id(), "ping"));
    if (!echoed) out.errors.push_back(echoed.error().to_string());
    // Closing ends whatever the server still waits for.
    block_on(rt, server.close());
    if (auto s = served.get(); !s) out.errors.push_back(s.error().to_string());
    block_on(rt, client.close());
    for (auto* e : {&server, &client}) {
      EXPECT_EQ(e->stats().connections, 0u);
      EXPECT_EQ(e->stats().routes, 0u);
    }
    out.calls = source->calls - bound;
    return out;
  }
};

TEST_P(QuicRandomFailureTest, WhicheverCallFailsTheConnectionEndsCleanly) {
  auto clean = exchange(INT_MAX);
  ASSERT_TRUE(clean.errors.empty()) << clean.errors.front();
  ASSERT_GT(clean.calls, 0);
  // Let each call of a whole exchange be the first to fail in turn: some
  // happen in the endpoint, some inside ngtcp2's callbacks.
  std::set<std::string> seen;
  for (int at = 0; at < clean.calls; ++at) {
    auto failed = exchange(at);
    seen.insert(failed.errors.begin(), failed.errors.end());
  }
  if (!GetParam().reports_inside) return;
  auto inside_ngtcp2 = std::count_if(seen.begin(), seen.end(), [](const std::string& e) {
    return e.find("ended on error 0x1: the system random source failed") != std::string::npos;
  });
  EXPECT_GT(inside_ngtcp2, 0) << "no failure inside a callback ended a connection";
}

INSTANTIATE_TEST_SUITE_P(Sides, QuicRandomFailureTest,
                         ::testing::Values(RandomCase{"Client", false, true}, RandomCase{"Server", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicBindTest, RandomSourceFailingFailsTheBind) {
  Runtime rt{1, 1};
  auto s = QuicSettings::minimal();
  s.random_source = [](std::span<std::uint8_t>) -> Result<void> { return fail("no entropy"); };
  auto bound = QuicEndpoint::bind(rt.executor(), s);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().to_string(), "the system random source failed: no entropy");
}

TEST(UrlTest, ParsesAbsoluteUrlsAndRefusesOthers) {
  auto u = parse_url("HTTPS://Relay.Example.COM.:8443/x?y");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "relay.example.com.");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/x?y");
  EXPECT_EQ(parse_url("https://h.example./")->text(), "https://h.example./");
  EXPECT_EQ(parse_url("https://[::1]:7/")->host, "[::1]");
  for (const char* bad : {"", "relay.example.com", "https:relay", "https://", "https://a..b/", "https://h:99999/",
                          "https://h:/", "ht tp://h/", "https://u@h/", "https://h/a b", "https://[::1/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(QuicSettingsTest, BindAddressRefusesWhatCannotReceiveUnicast) {
  auto s = QuicSettings::standard();
  for (const char* bad : {"224.0.0.1", "255.255.255.255", "ff02::1", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(s.set_bind_address(udp::endpoint(asio::ip::make_address(bad), 1))) << bad;
  }
  EXPECT_TRUE(s.set_bind_address(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
  EXPECT_TRUE(s.set_bind_address(udp::endpoint(asio::ip::make_address("::1"), 0)));
  EXPECT_TRUE(s.bind_v4());
  EXPECT_TRUE(s.bind_v6());
}

}  // namespace
}  // namespace hoplark::link
