// The relay's wire: HTTP heads, WebSocket frames and relay frames, each read
// strictly and written so that it reads back.
#include <gtest/gtest.h>

#include "base_testing/bytes.h"
#include "link/address/reach.h"
#include "link/relay/http_head.h"
#include "link/relay/relay_frames.h"
#include "link/relay/websocket.h"

namespace hoplark::link {
namespace {

using hoplark::base_testing::bytes_of;

TEST(HttpHead, ReadsARequest) {
  std::string text =
      "GET /v1/relay HTTP/1.1\r\nHost: relay\r\nUpgrade:  websocket \r\nConnection: keep-alive, Upgrade\r\n\r\n";
  auto end = find_http_head_end(text);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, text.size());
  auto h = parse_http_request(text);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->method, "GET");
  EXPECT_EQ(h->target, "/v1/relay");
  EXPECT_EQ(h->header("upgrade"), "websocket");
  EXPECT_TRUE(h->has_token("connection", "upgrade"));
  EXPECT_EQ(h->content_length().value(), 0u);
  EXPECT_FALSE(find_http_head_end("GET / HTTP/1.1\r\nHost: a\r\n").value());
}

TEST(HttpHead, RefusesWhatItDoesNotSpeak) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "another version"},
      {"GET  / HTTP/1.1\r\n\r\n", "bad target"},
      {"GET relay HTTP/1.1\r\n\r\n", "bad target"},
      {"G(T / HTTP/1.1\r\n\r\n", "bad method"},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", "no name"},
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", "not a token"},
      {"GET / HTTP/1.1\r\nA: b\nc\r\n\r\n", "control character"},
      {"GET / HTTP/1.1\r\nA: b\r\n", "does not end"},
  };
  for (const auto& [text, want] : cases) {
    auto h = parse_http_request(text);
    ASSERT_FALSE(h) << text;
    EXPECT_NE(h.error().to_string().find(want), std::string::npos) << text << ": " << h.error();
  }
  const std::pair<std::string, std::string> lengths[] = {
      {"PUT / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "bad content length"},
      {"PUT / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\n", "bad content length"},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "transfer coding"},
  };
  for (const auto& [text, want] : lengths) {
    auto n = parse_http_request(text).value().content_length();
    ASSERT_FALSE(n) << text;
    EXPECT_NE(n.error().to_string().find(want), std::string::npos) << n.error();
  }
  std::string huge = "GET / HTTP/1.1\r\nA: " + std::string(kHttpHeadMax, 'a');
  EXPECT_FALSE(find_http_head_end(huge));
}

TEST(HttpHead, ReadsAResponseItWrote) {
  auto text = http_response_head(404, "Not Found", 7, {"Cache-Control: no-store"});
  auto h = parse_http_response(text);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->status, 404);
  EXPECT_EQ(h->reason, "Not Found");
  EXPECT_EQ(h->content_length().value(), 7u);
  EXPECT_FALSE(parse_http_response("HTTP/1.1 2x0 OK\r\n\r\n"));
  EXPECT_FALSE(parse_http_response("HTTP/1.0 200 OK\r\n\r\n"));
}

TEST(WebSocket, AcceptKeyOfTheStandardsExample) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(websocket_key_ok("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_FALSE(websocket_key_ok("dGhlIHNhbXBsZQ=="));
}

TEST(WebSocket, FramesOfEverySizeReadBackWhateverTheSplit) {
  for (std::size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
    std::vector<std::uint8_t> payload(n);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    auto frame = websocket_frame(WsOpcode::Binary, payload, 0x12345678);
    WsReader r(WsReader::Role::Server, 100'000);
    // Fed a byte at a time for small frames, in one piece for large ones.
    if (n < 200) {
      for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        r.feed(std::span(&frame[i], 1));
        ASSERT_FALSE(r.next().value()) << n;
      }
      r.feed(std::span(&frame.back(), 1));
    } else {
      r.feed(frame);
    }
    auto m = r.next();
    ASSERT_TRUE(m && *m) << n;
    EXPECT_EQ((*m)->payload, payload);
  }
}

TEST(WebSocket, AReaderGivesBackABurstsRoomOnceDrainedButKeepsAFrameCutShort) {
  std::vector<std::uint8_t> burst;
  std::vector<std::uint8_t> payload(1200, 0x3c);
  for (int i = 0; i < 40; ++i) append_websocket_frame(burst, WsOpcode::Binary, {payload}, 0x0badcafe);
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "the last frame cut short" : "whole frames");
    WsReader r(WsReader::Role::Server, 100'000);
    auto split = cut ? burst.size() - 600 : burst.size();
    r.feed(std::span(burst).first(split));
    int whole = 0;
    for (;;) {
      auto m = r.next();
      ASSERT_TRUE(m);
      if (!*m) break;
      EXPECT_EQ((*m)->payload, payload);
      ++whole;
    }
    EXPECT_EQ(whole, cut ? 39 : 40);
    if (!cut) {
      EXPECT_EQ(r.held_bytes(), 0u);
      continue;
    }
    r.feed(std::span(burst).subspan(split));
    auto last = r.next();
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->payload, payload);
  }
}

TEST(WebSocket, JoinsFragmentsAroundAPing) {
  // First fragment (no FIN), a ping, then the last fragment: server frames.
  std::vector<std::uint8_t> in = {0x02, 0x02, 'a', 'b', 0x89, 0x01, 'p', 0x80, 0x01, 'c'};
  WsReader r(WsReader::Role::Client, 100);
  r.feed(in);
  auto ping = r.next();
  ASSERT_TRUE(ping && *ping);
  EXPECT_EQ((*ping)->op, WsOpcode::Ping);
  auto msg = r.next();
  ASSERT_TRUE(msg && *msg);
  EXPECT_EQ((*msg)->payload, bytes_of("abc"));
}

TEST(WebSocket, RefusesFramesAPeerMayNotSend) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    WsReader::Role role;
    const char* text;
    std::uint16_t code;
  };
  struct Bytes : std::vector<std::uint8_t> {
    using std::vector<std::uint8_t>::vector;
    Bytes operator+(const Bytes& o) const {
      Bytes r = *this;
      r.insert(r.end(), o.begin(), o.end());
      return r;
    }
  };
  // A masked frame head followed by the mask key (zero) and a zero payload.
  auto masked = [](std::initializer_list<std::uint8_t> head, std::size_t payload) {
    Bytes b(head);
    b.insert(b.end(), 4 + payload, 0);
    return b;
  };
  const Case cases[] = {
      {{0x82, 0x00}, WsReader::Role::Server, "unmasked websocket frame from a client", kWsCloseProtocol},
      {{0x82, 0x80, 0, 0, 0, 0}, WsReader::Role::Client, "masked websocket frame from the server", kWsCloseProtocol},
      {masked({0xc2, 0x80}, 0), WsReader::Role::Server, "reserved bits", kWsCloseProtocol},
      {masked({0x83, 0x80}, 0), WsReader::Role::Server, "unknown kind", kWsCloseProtocol},
      {masked({0x09, 0x80}, 0), WsReader::Role::Server, "control frame too long or split", kWsCloseProtocol},
      {masked({0x80, 0x80}, 0), WsReader::Role::Server, "continuation with nothing", kWsCloseProtocol},
      {masked({0x82, 0xfe, 0x00, 0x10}, 16), WsReader::Role::Server, "shortest form", kWsCloseProtocol},
      {{0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0}, WsReader::Role::Server, "top bit", kWsCloseProtocol},
      {masked({0x82, 0xfe, 0x01, 0x00}, 0), WsReader::Role::Server, "too large", kWsCloseTooBig},
      {{0x81, 0x81, 0, 0, 0, 0, 0xff}, WsReader::Role::Server, "not utf-8", 1007},
      {masked({0x88, 0x81}, 1), WsReader::Role::Server, "one-byte payload", kWsCloseProtocol},
      {masked({0x02, 0x80}, 0) + masked({0x82, 0x80}, 0), WsReader::Role::Server, "inside another", kWsCloseProtocol},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    WsReader r(c.role, 200);
    r.feed(c.bytes);
    auto m = r.next();
    ASSERT_FALSE(m) << i;
    EXPECT_NE(m.error().text.find(c.text), std::string::npos) << i << ": " << m.error().text;
    EXPECT_EQ(m.error().code, c.code) << i;
    EXPECT_FALSE(r.next()) << "a faulted reader stays faulted";
  }
}

TEST(WebSocket, CloseFramesCarryTheirCodeAndReason) {
  auto f = websocket_close_frame(kWsClosePolicy, "the key proof does not verify");
  WsReader r(WsReader::Role::Client, 100);
  r.feed(f);
  auto m = r.next();
  ASSERT_TRUE(m && *m);
  auto c = read_close_payload((*m)->payload);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, kWsClosePolicy);
  EXPECT_EQ(c->second, "the key proof does not verify");
  EXPECT_FALSE(read_close_payload(std::vector<std::uint8_t>{0x03, 0xed}));  // 1005 is never sent
}

TEST(RelayFrames, EveryKindReadsBack) {
  RelayKey k{};
  k.fill(9);
  RelayProve p{k, {}};
  p.signature.fill(4);
  const RelayFrame frames[] = {p,
                               RelayWelcome{1200},
                               RelaySend{k, bytes_of("x")},
                               RelayReceive{k, std::vector<std::uint8_t>(kMaxUdpPayload, 1)},
                               RelayLimited{RelayLimit::Queue, k},
                               RelayPeerGone{k},
                               RelayReplaced{}};
  for (const auto& f : frames) {
    auto back = read_relay_frame(write_relay_frame(f));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->index(), f.index());
    EXPECT_EQ(write_relay_frame(*back), write_relay_frame(f));
  }
}

TEST(RelayFrames, RefusesBadFrames) {
  std::vector<std::uint8_t> key(32, 1);
  auto with = [&](std::uint8_t tag, std::vector<std::uint8_t> body) {
    body.insert(body.begin(), tag);
    return body;
  };
  std::vector<std::uint8_t> big_send = with(3, key);
  big_send.resize(kRelayFrameMax + 1, 0);
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {{}, "empty"},
      {{99}, "unknown kind"},
      {with(1, key), "proof of the wrong size"},
      {with(2, {0, 0}), "bad datagram size"},
      {with(2, {0x04, 0xd1}), "bad datagram size"},
      {with(3, key), "without a datagram"},
      {big_send, "too large"},
      {with(5, {4}), "wrong size"},
      {[&] {
         auto b = with(5, key);
         b.insert(b.begin() + 1, 4);
         return b;
       }(),
       "unknown reason"},
      {with(6, {1, 2}), "wrong size"},
      {with(7, {0}), "wrong size"},
  };
  for (const auto& [bytes, want] : cases) {
    auto f = read_relay_frame(bytes);
    ASSERT_FALSE(f) << want;
    EXPECT_NE(f.error().to_string().find(want), std::string::npos) << f.error();
  }
}

TEST(RelayFrames, AProofHoldsOnlyForItsConnectionAndKey) {
  Ed25519Seed seed{};
  seed.fill(3);
  std::array<std::uint8_t, 32> exporter{};
  exporter.fill(0x11);
  RelayProve p{ed25519_public_key(seed), sign_relay_proof(exporter, seed)};
  EXPECT_TRUE(relay_proof_ok(exporter, p));
  auto other_connection = exporter;
  other_connection[31] ^= 1;
  EXPECT_FALSE(relay_proof_ok(other_connection, p));
  auto other_key = p;
  other_key.key[0] ^= 1;
  EXPECT_FALSE(relay_proof_ok(exporter, other_key));
}

}  // namespace
}  // namespace hoplark::link
