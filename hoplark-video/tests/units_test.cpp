// Length-prefixed units and avcC records read back, and Annex B written
// from units: the forms a phone and the encoder's output meet.
#include <gtest/gtest.h>

#include "video/annexb.h"
#include "video/avcc.h"

namespace hoplark::video {
namespace {

// Copies the views into owned bytes so they can be compared with the expected values; nothing
// gives an empty list.
std::vector<Bytes> copies(const std::optional<std::vector<ByteView>>& views) {
  std::vector<Bytes> out;
  if (views) {
    for (auto v : *views) out.emplace_back(v.begin(), v.end());
  }
  return out;
}

TEST(LengthPrefixedTest, ReadsOnlyAnExactChain) {
  struct Case {
    const char* what;
    Bytes buffer;
    std::size_t width;
    std::optional<std::vector<Bytes>> units;
  };
  // In "Annex B is no chain", the length 1 takes 0x67, and the byte left over cannot hold a 4-byte
  // prefix.
  const Case cases[] = {
      {"one unit, 4-byte length", {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x21, 0xA0}, 4, {{{0x65, 0x88, 0x84, 0x21, 0xA0}}}},
      {"two units, 2-byte lengths", {0, 2, 0x65, 0x88, 0, 1, 0x41}, 2, {{{0x65, 0x88}, {0x41}}}},
      {"Annex B is no chain", {0, 0, 0, 1, 0x67, 0x42}, 4, std::nullopt},
      {"empty", {}, 4, std::nullopt},
      {"zero length", {0, 0, 0, 0, 0x65}, 4, std::nullopt},
      {"forbidden zero bit", {0, 0, 0, 1, 0x80}, 4, std::nullopt},
      {"past the end", {0, 0, 0, 9, 0x65, 0x88}, 4, std::nullopt},
      {"prefix cut off", {0, 1, 0x65, 0}, 2, std::nullopt},
      {"width 3 is no form", {0, 0, 1, 0x65}, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_length_prefixed(c.buffer, c.width);
    // Presence is checked first so that each case reports its own mismatch.
    EXPECT_EQ(got.has_value(), c.units.has_value()) << c.what;
    if (got && c.units) {
      EXPECT_EQ(copies(got), *c.units) << c.what;
    }
  }
}

TEST(AvccRecordTest, ReadsBackWhatTheRecordHolds) {
  // The profile byte 0x4D is not in the High list, so this record has no trailing four bytes.
  const Bytes sps = {0x67, 0x4D, 0x40, 0x1F, 0xAA};
  const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
  auto record = avcc_record(sps, pps);
  ASSERT_TRUE(record);
  EXPECT_EQ(copies(split_avcc_record(*record)), (std::vector<Bytes>{sps, pps}));
  // High-profile records end with four more bytes.
  Bytes high = *record;
  // Four extra bytes end the record at at + 4, which is accepted.
  high.insert(high.end(), {0xFD, 0xF8, 0xF8, 0x00});
  EXPECT_EQ(copies(split_avcc_record(high)), (std::vector<Bytes>{sps, pps}));
  struct Case {
    const char* what;
    Bytes buffer;
  };
  Bytes three_more = *record;
  three_more.insert(three_more.end(), {1, 2, 3});
  Bytes cut(record->begin(), record->end() - 1);
  Bytes version2 = *record;
  version2[0] = 2;
  // 0xE1 announces one sequence set, but its length is 0.
  Bytes zero_length = {1, 0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0, 0, 0};
  // 0xE0 announces no sequence sets and the count byte gives no picture sets, so the list is
  // empty.
  Bytes no_sets = {1, 0x4D, 0x40, 0x1F, 0xFF, 0xE0, 0};
  // One sequence set is read, but no byte is left for the count of picture sets.
  Bytes no_pps_count = {1, 0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0, 1, 0x67};
  for (const auto& c : {Case{"three bytes more", three_more}, Case{"cut short", cut}, Case{"version 2", version2},
                        Case{"a set of length 0", zero_length}, Case{"no sets", no_sets},
                        Case{"no count of picture sets", no_pps_count}, Case{"six bytes", Bytes(6, 1)}}) {
    EXPECT_FALSE(split_avcc_record(c.buffer)) << c.what;
  }
}

TEST(AnnexbWriteTest, JoinsUnitsBehindStartCodes) {
  const Bytes a = {0x67, 0x42}, b = {0x68, 0xCE};
  const ByteView units[] = {a, b};
  EXPECT_EQ(join_annexb(units), (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}));
  // No units give an empty buffer.
  EXPECT_TRUE(join_annexb({}).empty());
}

TEST(AnnexbWriteTest, AppendingConversionKeepsWhatTheBufferHeld) {
  // The trailing zero before the delimiter's 4-byte start code is cut from the PPS, so the PPS is
  // just 68 CE.
  const Bytes au = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88, 0x80};
  Bytes data = {0xAA, 0xBB};
  auto got = annexb_to_avcc_into(au, data);
  // Only the IDR slice is appended, behind the length 3, after the two bytes data already held.
  EXPECT_EQ(data, (Bytes{0xAA, 0xBB, 0, 0, 0, 3, 0x65, 0x88, 0x80}));
  // 4 length bytes plus 3 unit bytes make 7.
  EXPECT_EQ(got.appended, 7u);
  EXPECT_TRUE(got.key);
  ASSERT_TRUE(got.sps && got.pps);
  EXPECT_EQ(Bytes(got.sps->begin(), got.sps->end()), (Bytes{0x67, 0x42}));
  EXPECT_EQ(Bytes(got.pps->begin(), got.pps->end()), (Bytes{0x68, 0xCE}));
  // The copying form gives the same.
  auto copy = annexb_to_avcc(au);
  EXPECT_EQ(copy.data, Bytes(data.begin() + 2, data.end()));
  EXPECT_EQ(copy.sps, (Bytes{0x67, 0x42}));
}

}  // namespace
}  // namespace hoplark::video
