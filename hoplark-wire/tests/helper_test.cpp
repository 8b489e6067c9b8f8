/*
 * Checks both directions of the helper wire. Messages to the helper become newline-terminated JSON
 * lines with sorted keys, and parse_line reads them back without the LF, refusing an over-long
 * line before parsing it. Messages from the helper become frames made of a kind byte, a big-endian
 * length and a payload: video is kind 1 with raw bytes, events are kind 2 JSON, and the other
 * control messages are kind 3 JSON with a "t" field. FromHelperReader gathers pushed bytes and
 * returns the messages each push completes. It refuses a bad header as soon as its five bytes are
 * in, and it keeps a refused frame buffered so that later pushes repeat the error.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "wire/helper.h"

namespace hoplark::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A frame built by hand, apart from the encoder under test.
Bytes frame(std::uint8_t kind, std::string_view payload) {
  // Uses the same layout the encoder has to produce, so any mismatch shows up as a byte
  // difference; frame(3, "x") is {3, 0, 0, 0, 1, 'x'}.
  Bytes out{kind};
  append_be32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(ToHelperTest, LinesWithSortedKeys) {
  struct Case {
    ToHelper msg;
    std::string line;
  };
  // The start fields stay integers, but the click coordinates are written as 1.0 and 2.0. The
  // unlock secret appears as plain text in the line.
  const Case cases[] = {
      {{ToHelper::Start{1280, 30, 4'000'000}}, "{\"bitrate\":4000000,\"fps\":30,\"t\":\"start\",\"width\":1280}\n"},
      {{ToHelper::Line{{PhoneMsg::Click{Button::Right, 2, Point{1, 2}, {}}}}},
       "{\"line\":{\"b\":\"right\",\"n\":2,\"t\":\"click\",\"x\":1.0,\"y\":2.0},\"t\":\"line\"}\n"},
      {{ToHelper::Line{{PhoneMsg::Unlock{SecretText(std::string_view("pw"))}}}},
       "{\"line\":{\"t\":\"unlock\",\"text\":\"pw\"},\"t\":\"line\"}\n"},
      {{ToHelper::Keyframe{}}, "{\"t\":\"keyframe\"}\n"},
      {{ToHelper::Hold{true}}, "{\"on\":true,\"t\":\"hold\"}\n"},
      {{ToHelper::Hold{false}}, "{\"on\":false,\"t\":\"hold\"}\n"},
      {{ToHelper::Stop{}}, "{\"t\":\"stop\"}\n"},
  };
  for (const auto& c : cases) {
    auto line = c.msg.to_line();
    EXPECT_EQ(line.view(), c.line);
    // parse_line takes the line without its trailing LF, so the newline is cut off before the line
    // is read back.
    auto back = ToHelper::parse_line(line.view().substr(0, line.size() - 1));
    ASSERT_TRUE(back) << c.line;
    EXPECT_EQ(*back, c.msg);
  }
}

TEST(ToHelperTest, ReadingRefusesWhatItCannotUse) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Numbers have to be whole JSON numbers in unsigned 32-bit range, so 1280.0, -1, 4294967296
  // (2^32) and strings are all refused. Width is checked before fps, so the all-string case names
  // width. The "line" value has to be an object, not a string that holds JSON, and "t" is matched
  // with case.
  const Case cases[] = {
      {R"({"t":"start","width":1280.0,"fps":30,"bitrate":1})", "a start line has no usable width"},
      {R"({"t":"start","width":-1,"fps":30,"bitrate":1})", "a start line has no usable width"},
      {R"({"t":"start","width":1280,"fps":4294967296,"bitrate":1})", "a start line has no usable fps"},
      {R"({"t":"start","width":"1280","fps":"30","bitrate":1})", "a start line has no usable width"},
      {R"({"t":"start","width":1280,"fps":30})", "a start line has no usable bitrate"},
      {R"({"t":"line","line":"{\"t\":\"wake\"}"})", "a phone line is not a JSON object"},
      {R"({"t":"line","line":{"s":"x"}})", "a phone line has no t"},
      {R"({"t":"line"})", "a line message has no line"},
      {R"({"t":"hold","on":1})", "a hold line has no usable on"},
      {R"({"t":"hold"})", "a hold line has no usable on"},
      {R"({"t":"resume"})", "a helper line has an unknown t"},
      {R"({"t":3})", "a helper line has an unknown t"},
      {R"({"on":true})", "a helper line has an unknown t"},
      {R"({"t":"Stop"})", "a helper line has an unknown t"},
      {R"([{"t":"stop"}])", "a helper line is not a JSON object"},
      {R"({"t":"stop"}})", "a helper line is not JSON"},
      {"", "a helper line is not JSON"},
  };
  for (const auto& c : cases) {
    auto got = ToHelper::parse_line(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().to_string(), c.error) << c.line;
  }
  // Keys a kind does not use are ignored; the start bounds are inclusive.
  auto ok = ToHelper::parse_line(R"({"t":"start","width":4294967295,"fps":0,"bitrate":1,"x":[]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (ToHelper{ToHelper::Start{4'294'967'295u, 0, 1}}));
  // A line message is as lenient as the phone line it carries.
  ok = ToHelper::parse_line(R"({"t":"line","line":{"t":"click","n":0}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (ToHelper{ToHelper::Line{{PhoneMsg::Click{}}}}));
}

TEST(ToHelperTest, LineLimitIsCheckedBeforeParsing) {
  // A hold line padded with white space to the exact limit is read.
  std::string line = R"({"t":"hold","on":true})";
  // Trailing blanks are still valid JSON, so the padded line can only be refused for its length.
  line += std::string(kHelperLineLimit - line.size(), ' ');
  ASSERT_EQ(line.size(), kHelperLineLimit);
  EXPECT_TRUE(ToHelper::parse_line(line));
  // One byte more is refused as too long, not as a parse failure.
  line.push_back(' ');
  auto got = ToHelper::parse_line(line);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "a helper line is over the limit");
  auto junk = ToHelper::parse_line(std::string(kHelperLineLimit + 1, '!'));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().to_string(), "a helper line is over the limit");
}

TEST(FromHelperTest, EncodesEachMessage) {
  struct Case {
    FromHelper msg;
    Bytes want;
  };
  // A video's key flag leaves no trace in its frame, which holds only kind 1, the length 3 and the
  // raw payload. The log JSON writes the tab as a backslash-t escape.
  const Case cases[] = {
      {{FromHelper::Video{{9, 8, 7}, true}}, {1, 0, 0, 0, 3, 9, 8, 7}},
      {{FromHelper::Event{Json{{"t", "lock"}, {"locked", true}}}}, frame(2, R"({"locked":true,"t":"lock"})")},
      {{FromHelper::Fatal{"no screen"}}, frame(3, R"({"reason":"no screen","t":"fatal"})")},
      {{FromHelper::Log{"a\tb"}}, frame(3, R"({"s":"a\tb","t":"log"})")},
      {{FromHelper::Desktop{"Winlogon"}}, frame(3, R"({"name":"Winlogon","t":"desktop"})")},
      {{FromHelper::Gone{}}, frame(3, R"({"t":"gone"})")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.msg.encode(), c.want);
}

TEST(FromHelperReaderTest, ReadsBackWhatWasEncodedInAnyPieces) {
  // Only byte 15 is set, to 0x06, which marks the frame as key.
  Bytes header16(16, 0);
  header16[15] = 0x06;
  // A bare-number event, a 15-byte video too short for a header, and an empty video show that an
  // event need not be an object and a video need not have a header.
  const FromHelper messages[] = {
      {FromHelper::Video{header16, true}},
      {FromHelper::Video{Bytes(15, 0xFF), false}},
      {FromHelper::Event{Json(5)}},
      {FromHelper::Event{Json{{"t", "ptr"}, {"x", 1.5}, {"y", 2.0}}}},
      {FromHelper::Fatal{"f"}},
      {FromHelper::Log{"l"}},
      {FromHelper::Desktop{"d"}},
      {FromHelper::Gone{}},
      {FromHelper::Video{{}, false}},
  };
  Bytes stream;
  for (const auto& m : messages) {
    auto f = m.encode();
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Steps 1, 3, 5 and 17 cut headers and payloads at different offsets, and the last step delivers
  // everything at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{17}, stream.size()}) {
    FromHelperReader reader;
    std::vector<FromHelper> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      auto part = std::span(stream).subspan(at, std::min(step, stream.size() - at));
      // Each push returns the messages its bytes completed, which can be none.
      auto r = reader.push(part);
      ASSERT_TRUE(r) << r.error().to_string();
      for (auto& m : *r) got.push_back(std::move(m));
    }
    EXPECT_EQ(got, std::vector<FromHelper>(std::begin(messages), std::end(messages))) << step;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(FromHelperReaderTest, KeyFlagComesFromTheLastHeaderByte) {
  struct Case {
    Bytes payload;
    bool key;
  };
  // The flag needs the 0x02 bit of byte 15: 0x06 has it, 0x04 lacks it, and 0xFD, with every other
  // bit set, still reads as not key. A payload under 16 bytes is never key, whatever it holds.
  Bytes key_header(16, 0), plain_header(16, 0), key_elsewhere(16, 0xFF), short_payload(15, 0x02);
  key_header[15] = 0x06;
  plain_header[15] = 0x04;
  key_elsewhere[15] = 0xFD;
  const Case cases[] = {{key_header, true}, {plain_header, false}, {key_elsewhere, false}, {short_payload, false}};
  for (const auto& c : cases) {
    FromHelperReader reader;
    auto r = reader.push(Frame::make(FrameKind::Video, c.payload));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(std::get<FromHelper::Video>((*r)[0].value).key, c.key);
  }
}

TEST(FromHelperReaderTest, PartialFrameWaitsInTheBuffer) {
  // An event holding JSON 1 and a gone control frame, followed by the first three header bytes of
  // a third frame.
  Bytes stream = frame(2, "1");
  auto second = frame(3, R"({"t":"gone"})");
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), {2, 0, 0});
  FromHelperReader reader;
  auto r = reader.push(stream);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(reader.buffered(), 3u);
  // Completes the header with length 2 and delivers the {} payload as an empty-object event.
  r = reader.push(Bytes{0, 2, '{', '}'});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (FromHelper{FromHelper::Event{Json::object()}}));
}

TEST(FromHelperReaderTest, HeaderIsCheckedBeforeThePayloadArrives) {
  struct Case {
    Bytes header;
    std::string error;
  };
  // 0x00800001 is 8,388,609, one byte over the 8 MiB limit. 0xFFFFFFFF is refused without waiting
  // for any payload.
  const Case cases[] = {
      {{0, 0, 0, 0, 1}, "unknown helper kind 0"},
      {{4, 0, 0, 0, 1}, "unknown helper kind 4"},
      {{255, 0, 0, 0, 0}, "unknown helper kind 255"},
      {{1, 0, 0x80, 0, 1}, "payload of 8388609 bytes is over the limit"},
      {{2, 0xFF, 0xFF, 0xFF, 0xFF}, "payload of 4294967295 bytes is over the limit"},
  };
  for (const auto& c : cases) {
    FromHelperReader reader;
    // Four bytes are not a header yet.
    auto r = reader.push(std::span(c.header).first(4));
    ASSERT_TRUE(r);
    // The fifth byte completes the header, and the refusal comes at once, before any payload byte
    // has arrived.
    r = reader.push(std::span(c.header).subspan(4));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Exactly 8 MiB is accepted.
  FromHelperReader reader;
  Bytes payload(kHelperPayloadLimit, 0);
  auto r = reader.push(Frame::make(FrameKind::Video, payload));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(std::get<FromHelper::Video>((*r)[0].value).payload.size(), kHelperPayloadLimit);
}

TEST(FromHelperReaderTest, RefusedPayloadsAndWhatIsKept) {
  struct Case {
    Bytes frame;
    std::string error;
  };
  // An event payload only has to be JSON. A control payload has to be a JSON object whose "t"
  // names a known message, and it needs its s, reason or name field; s as 1 or name as null counts
  // as missing.
  const Case cases[] = {
      {frame(2, "{"), "a helper message is not JSON"},
      {frame(3, "nope"), "a helper message is not JSON"},
      {frame(3, R"({"t":"log"})"), "a helper control message has no s"},
      {frame(3, R"({"t":"log","s":1})"), "a helper control message has no s"},
      {frame(3, R"({"t":"fatal"})"), "a helper control message has no reason"},
      {frame(3, R"({"t":"desktop","name":null})"), "a helper control message has no name"},
      {frame(3, R"({"t":"hello"})"), "an unknown helper control message"},
      {frame(3, R"({"s":"x"})"), "an unknown helper control message"},
      {frame(3, R"({"t":7})"), "an unknown helper control message"},
      {frame(3, R"(["log"])"), "an unknown helper control message"},
  };
  for (const auto& c : cases) {
    // A good frame ahead of the bad one is discarded with it; the bad frame
    // stays in the buffer.
    Bytes stream = frame(3, R"({"t":"gone"})");
    stream.insert(stream.end(), c.frame.begin(), c.frame.end());
    FromHelperReader reader;
    auto r = reader.push(stream);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(reader.buffered(), c.frame.size());
    // An empty push reads the kept frame again and fails the same way, so the reader does not skip
    // past the bad frame.
    r = reader.push({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace hoplark::wire
