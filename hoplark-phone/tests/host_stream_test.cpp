// The phone's side of the wire formats, checked against the host's writers.
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/random.h"
#include "base/runtime.h"
#include "link/link.h"
#include "phone/host_stream.h"
#include "phone/test_phone.h"
#include "wire/events.h"
#include "wire/frame.h"
#include "wire/pairing.h"

namespace hoplark::phone {
namespace {

using namespace std::chrono_literals;
using link::HostKey;

// The video header's big-endian bytes, followed by `picture` filler bytes of value i*7 (kept to a
// byte). Because each byte depends on its position, a lost or reordered byte fails the payload
// comparison.
std::vector<std::uint8_t> picture_payload(const wire::VideoHeader& h, std::size_t picture) {
  auto head = h.to_be();
  std::vector<std::uint8_t> p(head.begin(), head.end());
  for (std::size_t i = 0; i < picture; ++i) p.push_back(static_cast<std::uint8_t>(i * 7));
  return p;
}

// The parameter is the chunk size in bytes; 0 means the whole stream is pushed at once.
class FrameSplitterTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FrameSplitterTest, FramesComeOutWholeAndInOrderHoweverTheBytesArrive) {
  auto header = wire::VideoHeader::for_picture(7, 1500ms, 1280, 720, true);
  auto video = picture_payload(header, 3000);
  // The stream holds three frames in a row: a video frame, a pong event and an empty event frame.
  auto event = wire::Frame::event(wire::event_pong(Json(42)));
  auto stream = wire::Frame::make(wire::FrameKind::Video, video);
  stream.insert(stream.end(), event.begin(), event.end());
  auto empty = wire::Frame::make(wire::FrameKind::Event, std::string_view{});
  stream.insert(stream.end(), empty.begin(), empty.end());

  FrameSplitter split;
  std::vector<HostFrame> out;
  std::size_t step = GetParam() == 0 ? stream.size() : GetParam();
  for (std::size_t at = 0; at < stream.size(); at += step) {
    // The last chunk is whatever remains, min(step, remaining), so a chunk never reaches past the
    // end.
    split.push(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
    // After each push, frames are drained until next() reports nullopt, which means more bytes are
    // needed. An error fails the test.
    for (;;) {
      auto f = split.next();
      ASSERT_TRUE(f);
      if (!*f) break;
      out.push_back(std::move(**f));
    }
  }
  ASSERT_EQ(out.size(), 3u);
  // Kind 1 is video and kind 2 is an event, as the host's writer numbers them.
  EXPECT_EQ(out[0].kind, 1);
  EXPECT_EQ(out[0].payload, video);
  EXPECT_EQ(wire::VideoHeader::from_be(out[0].payload), header);
  EXPECT_EQ(out[1].kind, 2);
  EXPECT_EQ(std::string(out[1].payload.begin(), out[1].payload.end()), "{\"at\":42,\"t\":\"pong\"}");
  EXPECT_TRUE(out[2].payload.empty());
  // Nothing may stay buffered once the last frame is out.
  EXPECT_EQ(split.pending(), 0u);
}

// A chunk size of 1 splits every kind byte and length across pushes.
INSTANTIATE_TEST_SUITE_P(Chunks, FrameSplitterTest, ::testing::Values(0, 1, 3, 5, 16, 1000));

TEST(FrameSplitterLimitTest, AFrameOverTheLimitIsAnError) {
  FrameSplitter split;
  std::vector<std::uint8_t> head{1};
  // A kind byte followed by a four-byte big-endian length. The limit + 1 shows as 8388625, so the
  // limit is 8388624 bytes. The length alone is enough to refuse the frame, before any payload
  // arrives.
  append_be32(head, static_cast<std::uint32_t>(kMaxFramePayload + 1));
  split.push(head);
  auto f = split.next();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "a frame of 8388625 bytes is over the limit");
  // A length of exactly the limit waits for its payload; kinds the host does
  // not send are handed on too.
  FrameSplitter at_limit;
  // Kind 9 is unknown and the length is exactly the limit, so next() succeeds with nullopt while
  // it waits for the payload.
  std::vector<std::uint8_t> fine{9};
  append_be32(fine, static_cast<std::uint32_t>(kMaxFramePayload));
  at_limit.push(fine);
  auto waiting = at_limit.next();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  // Fifteen bytes is one short of the 16-byte video header that the end-to-end test counts.
  EXPECT_FALSE(wire::VideoHeader::from_be(std::vector<std::uint8_t>(15)));
}

TEST(PairingLinkTest, ReadsWhatTheHostRenders) {
  auto key = *random_bytes<32>();
  auto id = key_text(ed25519_public_key(key));
  // The name's apostrophe, ampersand, slash, non-ASCII letter and question mark must survive the
  // link's encoding and parsing.
  auto offer = wire::PairingOffer::make(id, "0123456789abcdef0123456789abcdef", "Ana's PC & co/ü?", MonoTime{});
  auto link = parse_pairing_link(wire::pairing_link(offer));
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(key_text(link->host), id);
  EXPECT_EQ(link->secret, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(link->name, "Ana's PC & co/ü?");
}

TEST(PairingLinkTest, RefusesWhatIsNotAPairingLink) {
  std::string k(64, 'a');
  // In turn: the wrong scheme, no s, version 2, a short key, a bad percent escape, a cut-off
  // escape with no v, and an s without a value.
  for (std::string bad : std::vector<std::string>{
           "https://pair?k=" + k + "&s=x&n=y&v=1", "hoplark://pair?k=" + k + "&n=y&v=1",
           "hoplark://pair?k=" + k + "&s=x&n=y&v=2", std::string("hoplark://pair?k=abc&s=x&n=y&v=1"),
           "hoplark://pair?k=" + k + "&s=x&n=%G1&v=1", "hoplark://pair?k=" + k + "&s=x&n=%4",
           "hoplark://pair?k=" + k + "&s&n=y&v=1"}) {
    EXPECT_FALSE(parse_pairing_link(bad)) << bad;
  }
}

TEST(HelloLineTest, TheHostReadsTheHello) {
  // Only pair and width are set. The host must read the rest as the defaults: 30 fps, 4,000,000
  // bit/s, and the name "test phone".
  HelloSettings settings;
  settings.pair = "0123456789abcdef0123456789abcdef";
  settings.width = 1920;
  auto outcome = wire::parse_hello(hello_line(settings));
  auto* hello = std::get_if<wire::Hello>(&outcome.value);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->pair, settings.pair);
  EXPECT_EQ(hello->width, 1920);
  EXPECT_EQ(hello->fps, 30);
  EXPECT_EQ(hello->bitrate, 4'000'000);
  EXPECT_EQ(hello->name, "test phone");
}

// End to end: frames written by a host's phone connection arrive whole.
asio::awaitable<std::optional<std::shared_ptr<link::PhoneConnection>>> serve(link::Link& link,
                                                                             std::vector<std::uint8_t> frames) {
  // The host side: it takes the first phone connection, waits for any hello bytes, writes the
  // frames and closes with "takeover". Any failed step yields nullopt, which makes served.get()
  // false.
  auto conn = co_await link.next_connection();
  if (!conn) co_return std::nullopt;
  auto hello = co_await conn->read(65536);
  if (!hello) co_return std::nullopt;
  if (!co_await conn->write_all(frames)) co_return std::nullopt;
  co_await conn->close("takeover");
  co_return conn;
}

asio::awaitable<std::optional<Result<link::Link>>> bind_link(link::HostKey key) {
  // Loopback with port 0, so a free port is taken.
  std::optional<asio::ip::udp::endpoint> at = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  co_return co_await link::Link::bind(key, at, 2);
}

TEST(TestPhoneTest, ReadsTheHostsFramesThenTheCloseReason) {
  Runtime rt(2, 2);
  link::HostKey key{*random_bytes<32>()};
  auto bound = *block_on(rt, bind_link(key));
  ASSERT_TRUE(bound);
  auto header = wire::VideoHeader::for_picture(1, 16ms, 640, 480, false);
  // The picture is larger than read_some's 65536-byte default, so the frame cannot come whole out
  // of a single such read.
  auto frames = wire::Frame::make(wire::FrameKind::Video, picture_payload(header, 200'000));
  auto bye = wire::Frame::event(wire::event_bye(wire::EndKind::Takeover));
  frames.insert(frames.end(), bye.begin(), bye.end());
  // serve runs beside the phone on its own strand. Its outcome is collected at the end through the
  // future.
  auto served = asio::co_spawn(rt.new_strand(), serve(*bound, frames), asio::use_future);

  PhoneOptions options;
  auto id = bound->endpoint_id();
  auto at = bound->local_addresses().front();
  auto phone = block_on(rt, TestPhone::connect(id, at, options));
  ASSERT_TRUE(phone) << phone.error().to_string();
  HelloSettings hello;
  // The host waits for this hello before it writes any frames.
  ASSERT_TRUE(block_on(rt, (*phone)->send_line(hello_line(hello))));
  auto first = block_on(rt, (*phone)->read_frame());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(wire::VideoHeader::from_be((*first)->payload), header);
  // The 16-byte header plus the 200,000-byte picture.
  EXPECT_EQ((*first)->payload.size(), 16u + 200'000u);
  auto second = block_on(rt, (*phone)->read_frame());
  ASSERT_TRUE(second && *second);
  auto event =
      parse_json(std::string_view(reinterpret_cast<const char*>((*second)->payload.data()), (*second)->payload.size()));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["t"], "bye");
  EXPECT_EQ((*event)["reason"], "takeover");
  // After the bye event the stream ends, and read_frame reports that as nullopt rather than an
  // error.
  auto end = block_on(rt, (*phone)->read_frame());
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // The close reason is the text the host passed to close().
  EXPECT_EQ(block_on(rt, (*phone)->closed()).reason, "takeover");
  EXPECT_EQ((*phone)->stats().video_frames, 1u);
  EXPECT_EQ((*phone)->stats().events, 1u);
  EXPECT_TRUE(served.get());
  block_on(rt, bound->close());
}

}  // namespace
}  // namespace hoplark::phone
