// The frame reader both streams share, and the video header read back from
// what its writer produced.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "wire/frame.h"

namespace hoplark::wire {
namespace {

using namespace std::chrono_literals;

// A frame header built by hand, apart from the writer.
Bytes header(std::uint8_t kind, std::uint32_t length) {
  // The kind byte comes first, then the length as four big-endian bytes, so header(2, 3) is {2, 0,
  // 0, 0, 3}; the "header split" case below relies on this order.
  Bytes out{kind};
  append_be32(out, length);
  return out;
}

// Concatenates the parts in order, so several frames can reach the reader in a single push.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies a frame's kind and payload out of the reader before pop, so expected and received frames
// compare by value through the defaulted ==.
struct Seen {
  std::uint8_t kind;
  std::string payload;
  friend bool operator==(const Seen&, const Seen&) = default;
};

TEST(FrameReaderTest, HandsOutWholeFramesOrRefusesTheHeader) {
  // Each case feeds its pushes in order. frames lists what should come out before any fault, and
  // pending_after is the number of bytes the reader still holds at the end.
  struct Case {
    std::string name;
    FrameRules rules;
    std::vector<Bytes> pushes;
    std::vector<Seen> frames;
    std::optional<FrameFault::Problem> fault;
    std::size_t pending_after;
  };
  // Under helper, kinds 1 to 3 pass and kinds 0 and 4 are refused, as the cases show; any accepts
  // every kind byte. Both rules allow at most 10 payload bytes, and 10 itself is allowed.
  const FrameRules helper{.max_payload = 10, .known_kinds_only = true};
  const FrameRules any{.max_payload = 10, .known_kinds_only = false};
  const Bytes abc = join({header(2, 3), {'a', 'b', 'c'}});
  // Pending counts follow from the bytes left over. In "payload not complete yet" the 8-byte abc
  // frame is consumed, and 5 header bytes plus 'd' remain, which gives 6. A refused header stays
  // whole, which gives 5, even when its payload of about 4 GiB never arrives.
  const Case cases[] = {
      {"whole frame", helper, {abc}, {{2, "abc"}}, {}, 0},
      {"two frames in one push", helper, {join({abc, header(1, 1), {'x'}})}, {{2, "abc"}, {1, "x"}}, {}, 0},
      {"payload split across pushes", helper, {join({header(3, 3), {'a'}}), {'b'}, {'c'}}, {{3, "abc"}}, {}, 0},
      {"header split", helper, {{2, 0}, {0, 0}, {3, 'a', 'b', 'c'}}, {{2, "abc"}}, {}, 0},
      {"header not complete yet", helper, {{2, 0, 0, 0}}, {}, {}, 4},
      {"payload not complete yet", helper, {join({abc, header(2, 3), {'d'}})}, {{2, "abc"}}, {}, 6},
      {"zero length", helper, {join({header(2, 0), header(3, 0)})}, {{2, ""}, {3, ""}}, {}, 0},
      {"length at the limit", helper, {join({header(1, 10), Bytes(10, 'z')})}, {{1, std::string(10, 'z')}}, {}, 0},
      {"over-long length", helper, {header(1, 11)}, {}, FrameFault::Problem::OverLimit, 5},
      {"over-long length before its payload",
       any,
       {abc, header(1, 0xFFFF'FFFF)},
       {{2, "abc"}},
       FrameFault::Problem::OverLimit,
       5},
      {"unknown kind 0", helper, {header(0, 0)}, {}, FrameFault::Problem::UnknownKind, 5},
      {"unknown kind 4 after a good frame",
       helper,
       {join({abc, header(4, 1), {'x'}})},
       {{2, "abc"}},
       FrameFault::Problem::UnknownKind,
       6},
      {"any kind when kinds are not checked",
       any,
       {join({header(0, 1), {'x'}, header(255, 0)})},
       {{0, "x"}, {255, ""}},
       {},
       0},
  };
  for (const auto& c : cases) {
    FrameReader reader(c.rules);
    std::vector<Seen> got;
    std::optional<FrameFault> fault;
    for (const auto& bytes : c.pushes) {
      reader.push(bytes);
      // Drains every whole frame after each push. Once a fault is seen, no further frames are
      // taken, even from later pushes.
      for (auto front = reader.front(); !fault; front = reader.front()) {
        if (!front) {
          fault = front.error();
          break;
        }
        // An error result means the header at the front was refused; an empty optional means no
        // whole frame is buffered yet, so the loop waits for the next push.
        if (!*front) break;
        got.push_back({(*front)->kind, std::string((*front)->payload.begin(), (*front)->payload.end())});
        // pop drops the front frame so that the next front() looks at the bytes after it.
        reader.pop();
      }
    }
    EXPECT_EQ(got, c.frames) << c.name;
    ASSERT_EQ(fault.has_value(), c.fault.has_value()) << c.name;
    EXPECT_EQ(reader.pending(), c.pending_after) << c.name;
    if (!fault) continue;
    EXPECT_EQ(fault->problem, *c.fault) << c.name;
    // The refused header stays at the front: asking again gives the same answer.
    auto again = reader.front();
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().problem, fault->problem) << c.name;
  }
}

// Kind 7 is unknown and 0x01020304 (16,909,060) is over the 100-byte limit, and the kind check
// wins. A known kind 1 with the same length gives OverLimit, and the fault carries the decoded
// length.
TEST(FrameReaderTest, FaultNamesTheKindAndLengthItRefused) {
  // Both wrong: the kind is named first.
  FrameReader reader(FrameRules{.max_payload = 100, .known_kinds_only = true});
  reader.push(header(7, 0x0102'0304));
  auto kind = reader.front();
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().problem, FrameFault::Problem::UnknownKind);
  EXPECT_EQ(kind.error().kind, 7);

  FrameReader lengths(FrameRules{.max_payload = 100, .known_kinds_only = true});
  lengths.push(header(1, 0x0102'0304));
  auto length = lengths.front();
  ASSERT_FALSE(length);
  EXPECT_EQ(length.error().problem, FrameFault::Problem::OverLimit);
  EXPECT_EQ(length.error().length, 0x0102'0304u);
}

TEST(FrameReaderTest, ReadsWhatTheWriterWroteAcrossManyPushes) {
  // 70,000 bytes need more than 16 bits of length, and i * 31 cut down to a byte gives content
  // that changes along the payload.
  Bytes big(70'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  // Three frames back to back: a large video payload, a compact JSON event, and a control frame
  // with an empty payload.
  const Bytes stream = join({Frame::make(FrameKind::Video, big), Frame::event(Json{{"t", "pong"}}),
                             Frame::make(FrameKind::Control, std::string_view{})});
  // Step 1 splits every header byte by byte, and step 7 puts cuts at uneven offsets in headers and
  // payloads. With step 4096 every cut falls inside the big payload, and the last step delivers
  // the whole stream at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    // The default rules have to let the 70,000-byte payload through.
    FrameReader reader(FrameRules{});
    std::vector<std::pair<std::uint8_t, Bytes>> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      reader.push(std::span(stream).subspan(at, std::min(step, stream.size() - at)));
      // A fault would end this loop without notice, and the size check below would then fail.
      for (auto front = reader.front(); front && *front; front = reader.front()) {
        got.emplace_back((*front)->kind, Bytes((*front)->payload.begin(), (*front)->payload.end()));
        reader.pop();
      }
    }
    ASSERT_EQ(got.size(), 3u) << step;
    EXPECT_EQ(got[0], std::pair(std::uint8_t{1}, big)) << step;
    EXPECT_EQ(std::string(got[1].second.begin(), got[1].second.end()), R"({"t":"pong"})") << step;
    EXPECT_EQ(got[2], std::pair(std::uint8_t{3}, Bytes{})) << step;
    EXPECT_EQ(reader.pending(), 0u) << step;
  }
}

TEST(VideoHeaderTest, ReadsBackWhatItWrote) {
  // The second case passes values too wide for the encoded fields: 60 days is 5,184,000,000 ms,
  // over 32 bits, and a width of 100,000 is over 16 bits. It only checks that whatever for_picture
  // stored reads back unchanged.
  const VideoHeader cases[] = {
      VideoHeader::for_picture(7, 1500ms, 1280, 720, true),
      VideoHeader::for_picture(0xFFFF'FFFF, std::chrono::hours(24 * 60), 100'000, 3, false),
      VideoHeader{.seq = 0x0102'0304,
                  .ms = 0xA0B0'C0D0,
                  .width = 0x1122,
                  .height = 0x3344,
                  .reserved = 0x5566,
                  .flags = 0x7788},
      VideoHeader{.seq = 0, .ms = 0, .width = 0, .height = 0, .reserved = 0, .flags = 0},
  };
  for (const auto& h : cases) {
    // to_be gives 16 bytes, and from_be has to read only those and ignore whatever follows.
    auto bytes = h.to_be();
    Bytes payload(bytes.begin(), bytes.end());
    payload.push_back(0x65);  // the picture after it is not part of the header
    EXPECT_EQ(VideoHeader::from_be(payload), h);
  }
  // Network order, byte by byte, for the one with distinct bytes.
  auto bytes = cases[2].to_be();
  // The layout is seq and ms at four bytes each, then width, height, reserved and flags at two
  // bytes each, all big-endian.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()),
            (Bytes{1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
  // Fewer than 16 bytes are no header.
  EXPECT_FALSE(VideoHeader::from_be(Bytes(bytes.begin(), bytes.end() - 1)));
  EXPECT_FALSE(VideoHeader::from_be({}));
}

}  // namespace
}  // namespace hoplark::wire
