/*
 * Checks the wire's hello reading, its framing and video headers, and the exact compact text of
 * each host event. The hello cases sort lines into a version-1 hello, another version or a
 * refusal. The frame and header cases pin down byte layouts, and the event cases compare
 * to_compact output character for character.
 */
#include <gtest/gtest.h>

#include <string>

#include "base_testing/bytes.h"
#include "wire/events.h"
#include "wire/frame.h"

namespace hoplark::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

using hoplark::base_testing::bytes_of;

Hello hello_of(std::string_view line) {
  // A non-hello outcome fails the test but still returns an empty Hello, so the caller's field
  // checks run and report too.
  auto out = parse_hello(line);
  EXPECT_TRUE(std::holds_alternative<Hello>(out.value)) << line;
  return std::holds_alternative<Hello>(out.value) ? std::get<Hello>(out.value) : Hello{};
}

// Every field a version-1 hello needs except v, written without braces so that each case can
// append v and any overrides.
const std::string kFull =
    R"("t":"hello","app":"iOS 1.2","name":"Anna's phone","width":1280,"fps":30,"bitrate":4000000)";

TEST(HelloTest, ReadsAVersionOneHello) {
  auto h = hello_of("{" + kFull + R"(,"v":1,"pair":"abc","extra":[1]})");
  EXPECT_EQ(h, (Hello{"iOS 1.2", "Anna's phone", SecretText(std::string_view("abc")), 1, 1280, 30, 4'000'000}));
  // A v written as 1.0 still counts as version 1, and with no "pair" the hello carries none.
  EXPECT_EQ(hello_of("{" + kFull + R"(,"v":1.0})").pair, std::nullopt);
  EXPECT_EQ(hello_of("{" + kFull + R"(,"v":1,"pair":null})").pair, std::nullopt);
  // Reading keeps out-of-range settings as sent; bringing them into range is left to clamped().
  EXPECT_EQ(hello_of("{" + kFull + R"(,"v":1,"width":-5})").width, -5);
  EXPECT_EQ(hello_of("{" + kFull + R"(,"v":1,"width":2560.0})").width, 2560);
  // The lowest 64-bit value is accepted; one past the top, in the case list below, is refused.
  EXPECT_EQ(hello_of("{" + kFull + R"(,"v":1,"bitrate":-9223372036854775808})").bitrate, INT64_MIN);
}

TEST(HelloTest, VersionAndUnusableFields) {
  enum Kind { kHello, kOther, kNot };
  struct Case {
    std::string line;
    Kind kind;
  };
  const Case cases[] = {
      {"{" + kFull + R"(,"v":1})", kHello},
      {"{" + kFull + R"(,"v":1.5})", kNot},
      {"{" + kFull + R"(,"v":"1"})", kNot},
      {"{" + kFull + "}", kNot},
      {R"({"t":"hello","v":2})", kOther},
      {R"({"t":"hello","v":-1})", kOther},
      {R"({"t":"hello","v":9223372036854775807})", kOther},
      {R"({"t":"hello","v":9223372036854775808})", kNot},
      {R"({"t":"hello","v":9.3e18})", kNot},
      {R"({"t":"hello","v":-9.223372036854775808e18})", kOther},
      {R"({"t":"Hello","v":1})", kNot},
      {R"({"v":2})", kNot},
      {R"({"t":"hello","v":2} x)", kNot},
      {R"([{"t":"hello","v":2}])", kNot},
      {"", kNot},
      // Version 1 needs every field, each of the right kind.
      {R"({"t":"hello","v":1,"app":"a","name":"n","width":1280,"fps":30})", kNot},
      {"{" + kFull + R"(,"v":1,"pair":5})", kNot},
      {"{" + kFull + R"(,"v":1,"app":null})", kNot},
      {"{" + kFull + R"(,"v":1,"name":7})", kNot},
      {"{" + kFull + R"(,"v":1,"fps":29.97})", kNot},
      {"{" + kFull + R"(,"v":1,"fps":"30"})", kNot},
      {"{" + kFull + R"(,"v":1,"bitrate":9223372036854775808})", kNot},
  };
  // kFull with v:1 is the one line here that reads as a hello. An integral v other than 1 gives
  // OtherVersion, down to INT64_MIN written as a double. A fraction, a string, a value past
  // INT64_MAX, a wrong-case "Hello", trailing text or a wrapping array is refused.
  for (const auto& c : cases) {
    auto out = parse_hello(c.line);
    Kind got = std::holds_alternative<Hello>(out.value)                        ? kHello
               : std::holds_alternative<HelloOutcome::OtherVersion>(out.value) ? kOther
                                                                               : kNot;
    EXPECT_EQ(got, c.kind) << c.line;
  }
}

TEST(HelloTest, OtherVersionKeepsOnlyPairNameAndV) {
  auto out = parse_hello(R"({"t":"hello","v":2,"pair":"s3cret","name":"phone","width":"wide","app":5})");
  // Another version keeps only pair, name and v, ignoring the unusable width and app.
  EXPECT_EQ(out.value,
            (HelloOutcome{HelloOutcome::OtherVersion{SecretText(std::string_view("s3cret")), "phone", 2}}).value);
  out = parse_hello(R"({"t":"hello","v":3.0,"pair":1,"name":null})");
  // An unusable pair or name becomes nullopt instead of refusing the line, and v 3.0 reads as 3.
  EXPECT_EQ(out.value, (HelloOutcome{HelloOutcome::OtherVersion{std::nullopt, std::nullopt, 3}}).value);
}

TEST(HelloTest, ClampedBringsSettingsIntoRange) {
  struct Case {
    std::int64_t width, fps, bitrate;
    std::int64_t want_width, want_fps, want_bitrate;
  };
  const Case cases[] = {
      {-5, 0, -1, 640, 5, 300'000},
      {639, 4, 299'999, 640, 5, 300'000},
      {640, 5, 300'000, 640, 5, 300'000},
      {1280, 30, 4'000'000, 1280, 30, 4'000'000},
      {2560, 60, 8'000'000, 2560, 60, 8'000'000},
      {2561, 240, 20'000'000, 2560, 60, 8'000'000},
      {INT64_MIN, INT64_MIN, INT64_MIN, 640, 5, 300'000},
      {INT64_MAX, INT64_MAX, INT64_MAX, 2560, 60, 8'000'000},
  };
  for (const auto& c : cases) {
    Hello h{"app", "name", SecretText(std::string_view("pair")), 1, c.width, c.fps, c.bitrate};
    // The ranges these cases bound are 640 to 2560 for width, 5 to 60 for fps and 300,000 to
    // 8,000,000 for bitrate; the other fields pass through unchanged.
    Hello got = h.clamped();
    EXPECT_EQ(got.width, c.want_width);
    EXPECT_EQ(got.fps, c.want_fps);
    EXPECT_EQ(got.bitrate, c.want_bitrate);
    EXPECT_EQ(got.app, "app");
    EXPECT_EQ(got.name, "name");
    EXPECT_EQ(got.pair, "pair");
    EXPECT_EQ(got.v, 1);
  }
}

TEST(FrameTest, KindLengthPayload) {
  // One kind byte, a four-byte big-endian length, then the payload: Event is 2, Video is 1, and
  // "abc" has length 3.
  EXPECT_EQ(Frame::make(FrameKind::Event, std::string_view("abc")), (Bytes{2, 0, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(Frame::make(FrameKind::Video, std::string_view()), (Bytes{1, 0, 0, 0, 0}));
  Bytes big(0x01'02'03, 0xAB);
  auto f = Frame::make(FrameKind::Control, big);
  ASSERT_EQ(f.size(), big.size() + 5);
  // A length of 0x010203 shows the byte order: bytes 0, 1, 2, 3 follow Control's kind byte 3.
  EXPECT_EQ((Bytes{f.begin(), f.begin() + 5}), (Bytes{3, 0, 1, 2, 3}));
  EXPECT_EQ(f.back(), 0xAB);
  // The event is framed as kind 2 around its 9-byte compact JSON; the expected string view needs
  // its explicit length of 14 because it contains NUL bytes.
  EXPECT_EQ(Frame::event(Json{{"t", "x"}}), bytes_of(std::string_view("\x02\x00\x00\x00\x09{\"t\":\"x\"}", 14)));
}

TEST(FrameTest, VideoHeaderBytes) {
  struct Case {
    VideoHeader header;
    Bytes want;
  };
  const Case cases[] = {
      {VideoHeader::for_picture(1, std::chrono::milliseconds(0), 1280, 720, true),
       {0, 0, 0, 1, 0, 0, 0, 0, 0x05, 0x00, 0x02, 0xD0, 0, 0, 0x00, 0x06}},
      {VideoHeader::for_picture(1, std::chrono::milliseconds(0), 1280, 720, false),
       {0, 0, 0, 1, 0, 0, 0, 0, 0x05, 0x00, 0x02, 0xD0, 0, 0, 0x00, 0x04}},
      // Milliseconds wrap at 2^32; sizes are capped at 65,535.
      {VideoHeader::for_picture(0xFFFF'FFFF, std::chrono::milliseconds(0x1'0000'0005) + std::chrono::microseconds(999),
                                70'000, 65'535, false),
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x00, 0x04}},
      {VideoHeader{0x01020304, 0x05060708, 0x090A, 0x0B0C, 0, 0x0006},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 6}},
  };
  for (const auto& c : cases) {
    // The two 1280x720 cases differ only in the last byte, which is set by the final for_picture
    // flag; width 1280 shows up as 0x05 0x00 and height 720 as 0x02 0xD0.
    auto be = c.header.to_be();
    EXPECT_EQ(Bytes(be.begin(), be.end()), c.want);
  }
  auto h = VideoHeader::for_picture(7, std::chrono::nanoseconds(2'345'678'901), 1, 1, false);
  // 2,345,678,901 ns truncates to 2345 ms rather than rounding.
  EXPECT_EQ(h.ms, 2345u);
}

TEST(EventTest, EachEventWithItsKeysInOrder) {
  const std::uint8_t avcc[] = {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1};
  struct Case {
    Json event;
    std::string want;
  };
  const Case cases[] = {
      {event_welcome("Anna's PC"), R"({"mac":"Anna's PC","os":"windows","t":"welcome","v":1})"},
      {event_hello(true), R"({"accessibility":true,"codec":"h264","t":"hello"})"},
      {event_stream(1280, 720, 30, 4'000'000),
       R"({"bitrate":4000000,"codec":"h264","display":0,"fps":30,"h":720,"t":"stream","w":1280})"},
      {event_codec(avcc, 1280, 720), R"({"avcC":"AWQAH//h","codec":"h264","h":720,"t":"codec","w":1280})"},
      {event_pong(Json{{"b", 1}, {"a", 2}}), R"({"at":{"a":2,"b":1},"t":"pong"})"},
      {event_pong(12.5), R"({"at":12.5,"t":"pong"})"},
      {event_lock(false), R"({"locked":false,"t":"lock"})"},
      {event_ptr(0.25, 3), R"({"t":"ptr","x":0.25,"y":3.0})"},
      {event_ptr(std::nan(""), -std::numeric_limits<double>::infinity()), R"({"t":"ptr","x":null,"y":null})"},
      {event_fatal("the encoder failed\n\"x\""), R"({"reason":"the encoder failed\n\"x\"","t":"fatal"})"},
      {event_err("\x1f\x7f"), "{\"reason\":\"\\u001f\x7f\",\"t\":\"err\"}"},
      // The one escape rule: short escapes for five control characters, \u00xx
      // for the others, quote and backslash escaped, the rest (slash, DEL and
      // non-ASCII included) as it is.
      {event_err(std::string_view("\b\t\n\f\r\x00\x01\x0b\x1f\"\\/\x7f\xc3\xa9\xe2\x82\xac", 18)),
       "{\"reason\":\"\\b\\t\\n\\f\\r\\u0000\\u0001\\u000b\\u001f\\\"\\\\/\x7f\xc3\xa9\xe2\x82\xac\",\"t\":\"err\"}"},
      {event_bye(EndKind::Version, "phone"), R"({"need":"phone","os":"windows","reason":"version","t":"bye"})"},
      {event_bye(EndKind::Takeover), R"({"os":"windows","reason":"takeover","t":"bye"})"},
  };
  // Keys come out in name order, as the pong case shows by writing "a" before "b". A coordinate
  // given as 3 is written 3.0, and NaN and infinity become null.
  for (const auto& c : cases) EXPECT_EQ(to_compact(c.event), c.want);
}

TEST(EventTest, EndKindWordsAndNumbers) {
  const char* words[] = {"phoneLeft",   "engine",   "takeover",  "removed", "lost",        "stale",
                         "unreachable", "unpaired", "badsecret", "version", "disconnected"};
  // Numbers 0 through 10 map in order onto the kinds and their words; 11 and 255 give nullopt.
  for (std::uint8_t n = 0; n <= 10; ++n) {
    auto kind = end_kind_from_number(n);
    ASSERT_TRUE(kind);
    EXPECT_EQ(static_cast<std::uint8_t>(*kind), n);
    EXPECT_EQ(end_word(*kind), words[n]);
  }
  EXPECT_EQ(end_kind_from_number(11), std::nullopt);
  EXPECT_EQ(end_kind_from_number(255), std::nullopt);
}

}  // namespace
}  // namespace hoplark::wire
