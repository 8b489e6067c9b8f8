// The Annex B stream a phone rebuilds from the codec events and pictures the
// host writes.
#include <gtest/gtest.h>

#include "phone/picture_stream.h"
#include "video/annexb.h"
#include "video/avcc.h"
#include "wire/events.h"
#include "wire/frame.h"

namespace hoplark::phone {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0xDA};
// These units go into the codec event's avcC record, and they must reappear at the front of the
// rebuilt stream.
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

HostFrame event_frame(const Json& event) {
  auto bytes = wire::Frame::event(event);
  // Frame::event's bytes without their first five (the kind byte and the four-byte length), which
  // leaves an event payload of kind 2.
  return {2, Bytes(bytes.begin() + 5, bytes.end())};
}

HostFrame picture(std::initializer_list<Bytes> units, bool key) {
  auto header = wire::VideoHeader::for_picture(1, {}, 64, 64, key).to_be();
  HostFrame f{1, Bytes(header.begin(), header.end())};
  for (const auto& u : units) {
    // Each unit gets a four-byte big-endian length prefix, but only the low byte is set, so units
    // here must be under 256 bytes.
    f.payload.insert(f.payload.end(), {0, 0, 0, static_cast<std::uint8_t>(u.size())});
    f.payload.insert(f.payload.end(), u.begin(), u.end());
  }
  return f;
}

TEST(AnnexBRebuilderTest, SetsGoAheadOfThePictureThatFollowsThem) {
  AnnexBRebuilder stream;
  Bytes out;
  ASSERT_TRUE(stream.take(event_frame(wire::event_stream(64, 64, 30, 1'000'000)), out));
  ASSERT_TRUE(stream.take(event_frame(wire::event_codec(*video::avcc_record(kSps, kPps), 64, 64)), out));
  // Neither the stream event nor the codec event writes anything: SPS and PPS wait for the first
  // picture.
  EXPECT_TRUE(out.empty());
  const Bytes idr = {0x65, 0x88, 0x80}, sei = {0x06, 0x05}, p = {0x41, 0x9A};
  ASSERT_TRUE(stream.take(picture({sei, idr}, true), out));
  ASSERT_TRUE(stream.take(picture({p}, false), out));
  // SPS and PPS go out once, ahead of the first picture, and are not repeated before the second.
  const video::ByteView units[] = {kSps, kPps, sei, idr, p};
  EXPECT_EQ(out, video::join_annexb(units));
  EXPECT_EQ(stream.pictures(), 2u);
  // What a decoder reads back is what the encoder made.
  auto back = video::annexb_to_avcc(out);
  EXPECT_EQ(back.sps, kSps);
  EXPECT_EQ(back.pps, kPps);
  EXPECT_TRUE(back.key);
}

TEST(AnnexBRebuilderTest, RefusesWhatIsNotTheHostsForm) {
  struct Case {
    const char* what;
    std::vector<HostFrame> frames;
    const char* error;
  };
  auto codec = event_frame(wire::event_codec(*video::avcc_record(kSps, kPps), 64, 64));
  Json bad_base64 = {{"t", "codec"}, {"avcC", "not base64!"}};
  Json not_a_record = {{"t", "codec"}, {"avcC", "AAAA"}};
  Json no_text = {{"t", "codec"}, {"avcC", 5}};
  auto annexb_picture = picture({}, true);
  // Start-code bytes are appended where a length-prefixed unit belongs, so the picture's unit
  // chain does not parse.
  annexb_picture.payload.insert(annexb_picture.payload.end(), {0, 0, 0, 1, 0x65, 0x88});
  const Case cases[] = {
      {"a picture first", {picture({{0x65, 0x88}}, true)}, "a picture before any codec event"},
      {"bad Base64", {event_frame(bad_base64)}, "a codec event whose avcC is not Base64"},
      {"not a record", {event_frame(not_a_record)}, "a codec event whose avcC is not an avcC record"},
      {"no text", {event_frame(no_text)}, "a codec event without an avcC text"},
      {"Annex B inside", {codec, annexb_picture}, "a picture that is not a chain of length-prefixed units"},
      {"a header alone", {codec, picture({}, true)}, "a picture without its header or units"},
      {"not JSON", {HostFrame{2, {'{'}}}, "an event that is not a JSON object"},
  };
  // Each case gets a fresh rebuilder and stops at its first refusal. The output must stay empty,
  // so nothing is written for frames taken before the refusal.
  for (const auto& c : cases) {
    AnnexBRebuilder stream;
    Bytes out;
    Result<void> r;
    for (const auto& f : c.frames) {
      r = stream.take(f, out);
      if (!r) break;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

}  // namespace
}  // namespace hoplark::phone
