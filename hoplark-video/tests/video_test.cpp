#include <gtest/gtest.h>

#include <string>

#include "video/annexb.h"
#include "video/avcc.h"

namespace hoplark::video {
namespace {

// Bits written as text ("1 010 1"), padded with the RBSP stop bit and zeros.
Bytes bits(std::string_view text) {
  Bytes out;
  int n = 0;
  auto put = [&](int bit) {
    if (n % 8 == 0) out.push_back(0);
    if (bit) out.back() |= static_cast<std::uint8_t>(0x80 >> (n % 8));
    ++n;
  };
  for (char c : text) {
    if (c == '0' || c == '1') put(c == '1');
  }
  put(1);
  while (n % 8 != 0) put(0);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Bytes> units(const Bytes& buffer) {
  std::vector<Bytes> out;
  for (auto u : split_annexb(buffer)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(AnnexbTest, SplitsAtStartCodes) {
  struct Case {
    Bytes buffer;
    std::vector<Bytes> want;
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3}, {{0x67, 1}, {0x68, 2}, {0x65, 3}}},
      {{0, 0, 1, 0x41, 0xAA, 0, 0}, {{0x41, 0xAA}}},
      {{0xFF, 0xEE, 0, 0, 1, 0x41}, {{0x41}}},
      {{0x41, 0x42, 0x43}, {}},
      {{0, 0, 1}, {}},
      {{0, 0, 0, 1}, {}},
      {{}, {}},
      {{0, 0, 1, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0, 0, 0}, {{0x09, 0xF0}}},
      // 00 00 03 is emulation prevention, not a start code.
      {{0, 0, 1, 0x41, 0, 0, 3, 1, 0, 0, 1, 0x01}, {{0x41, 0, 0, 3, 1}, {0x01}}},
      {{0, 1, 0x41, 0, 0}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(units(c.buffer), c.want);
}

TEST(AnnexbTest, ConvertsToLengthPrefixedUnits) {
  const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
  const Bytes pps = {0x68, 0xEE, 0x3C};
  Bytes buffer = cat({{0, 0, 0, 1, 0x09, 0xF0},  // delimiter
                      {0, 0, 0, 1},
                      sps,  // SPS
                      {0, 0, 0, 1},
                      pps,                               // PPS
                      {0, 0, 1, 0x67, 0x42},             // a second SPS
                      {0, 0, 1, 0x68, 0x01},             // a second PPS
                      {0, 0, 1, 0x06, 0x05, 0x01},       // SEI
                      {0, 0, 0, 1, 0x0C, 0xFF, 0xFF},    // filler
                      {0, 0, 0, 1, 0x65, 0x88, 0x84}});  // IDR slice
  auto pic = annexb_to_avcc(buffer);
  ASSERT_TRUE(pic.sps);
  ASSERT_TRUE(pic.pps);
  EXPECT_EQ(*pic.sps, sps);
  EXPECT_EQ(*pic.pps, pps);
  EXPECT_TRUE(pic.key);
  EXPECT_EQ(pic.data, (Bytes{0, 0, 0, 3, 0x06, 0x05, 0x01, 0, 0, 0, 3, 0x65, 0x88, 0x84}));

  auto plain = annexb_to_avcc(Bytes{0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x01, 0x02});
  EXPECT_FALSE(plain.key);
  EXPECT_FALSE(plain.sps);
  EXPECT_FALSE(plain.pps);
  EXPECT_EQ(plain.data, (Bytes{0, 0, 0, 2, 0x41, 0x9A, 0, 0, 0, 2, 0x01, 0x02}));

  // Only parameter sets, delimiters and filler: nothing to send.
  auto empty = annexb_to_avcc(cat({{0, 0, 1}, sps, {0, 0, 1, 0x09, 0x10}}));
  EXPECT_TRUE(empty.data.empty());
  EXPECT_TRUE(empty.sps);
}

TEST(AnnexbTest, OverLongParameterSetsAreNotKept) {
  Bytes big_sps(65'536, 0x11);
  big_sps[0] = 0x67;
  Bytes ok_sps(65'535, 0x11);
  ok_sps[0] = 0x67;
  auto pic = annexb_to_avcc(cat({{0, 0, 1}, big_sps, {0, 0, 1}, ok_sps}));
  ASSERT_TRUE(pic.sps);
  EXPECT_EQ(pic.sps->size(), 65'535u);
  EXPECT_TRUE(pic.data.empty());
}

TEST(AvccTest, RecordOfAMainProfileSps) {
  const Bytes sps = {0x67, 0x4D, 0x40, 0x1F, 0xAA};
  const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
  auto record = avcc_record(sps, pps);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (Bytes{0x01, 0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x4D,
                            0x40, 0x1F, 0xAA, 0x01, 0x00, 0x04, 0x68, 0xEE, 0x3C, 0x80}));
}

TEST(AvccTest, HighProfileExtensionBytes) {
  struct Case {
    const char* what;
    Bytes sps;
    Bytes tail;
  };
  const Case cases[] = {
      // A real x264 High profile SPS: 4:2:0, 8 bits.
      {"x264 high", {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10}, {0xFD, 0xF8, 0xF8, 0x00}},
      // 4:4:4 skips the separate-colour-plane bit; 10-bit samples.
      {"444 10 bit", cat({{0x67, 0xF4, 0x00, 0x1F}, bits("1 00100 0 011 011")}), {0xFF, 0xFA, 0xFA, 0x00}},
      // 4:2:2 with 9-bit luma and 8-bit chroma.
      {"422", cat({{0x67, 0x7A, 0x00, 0x1F}, bits("1 011 010 1")}), {0xFE, 0xF9, 0xF8, 0x00}},
      // Emulation prevention is removed before the fields are read.
      {"emulation", cat({{0x67, 0x64, 0x00, 0x00, 0x03}, bits("1 00100 0 011 011")}), {0xFF, 0xFA, 0xFA, 0x00}},
      // Too short, bits running out, or values out of range: the defaults.
      {"no fields", {0x67, 0x64, 0x00, 0x1F}, {0xFD, 0xF8, 0xF8, 0x00}},
      {"profile only", {0x67, 0x64}, {0xFD, 0xF8, 0xF8, 0x00}},
      {"cut short", cat({{0x67, 0x64, 0x00, 0x1F}, {0b1'00100'00}}), {0xFD, 0xF8, 0xF8, 0x00}},
      {"depth 256", cat({{0x67, 0x64, 0x00, 0x1F}, bits("1 010 00000000100000001 1")}), {0xFD, 0xF8, 0xF8, 0x00}},
      {"32 zeros", cat({{0x67, 0x64, 0x00, 0x1F}, {0x80, 0, 0, 0, 0, 0xFF}}), {0xFD, 0xF8, 0xF8, 0x00}},
      {"31 zeros is fine",
       cat({{0x67, 0x64, 0x00, 0x1F}, bits(std::string(31, '0') + "1" + std::string(31, '1') + " 00100 0 1 011")}),
       {0xFF, 0xF8, 0xFA, 0x00}},
  };
  const Bytes pps = {0x68, 0xCE};
  for (const auto& c : cases) {
    auto record = avcc_record(c.sps, pps);
    ASSERT_TRUE(record) << c.what;
    std::size_t base = 11 + c.sps.size() + pps.size();
    ASSERT_EQ(record->size(), base + 4) << c.what;
    EXPECT_EQ(Bytes(record->begin() + static_cast<std::ptrdiff_t>(base), record->end()), c.tail) << c.what;
  }
  // A profile outside the High family has no extension.
  EXPECT_EQ(avcc_record(Bytes{0x67, 0x42, 0xC0, 0x1E, 0xAC}, pps)->size(), 11u + 5u + 2u);
  // An SPS of one byte reads profile, compatibility and level as 0.
  auto tiny = avcc_record(Bytes{0x67}, pps);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(Bytes(tiny->begin(), tiny->begin() + 4), (Bytes{1, 0, 0, 0}));
}

TEST(AvccTest, SetsTooLongForTheirLengthFieldGiveNoRecord) {
  Bytes big(65'536, 0x01);
  big[0] = 0x67;
  EXPECT_FALSE(avcc_record(big, Bytes{0x68}));
  EXPECT_FALSE(avcc_record(Bytes{0x67, 0x42}, big));
  Bytes largest(65'535, 0x01);
  auto record = avcc_record(largest, Bytes{0x68});
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)[6], 0xFF);
  EXPECT_EQ((*record)[7], 0xFF);
}

TEST(AvccTest, RecordIsSentOnlyWhenItChanges) {
  const Bytes sps = {0x67, 0x4D, 0x40, 0x1F};
  const Bytes pps1 = {0x68, 0x01};
  const Bytes pps2 = {0x68, 0x02};
  std::optional<Bytes> last;
  auto first = avcc_if_changed(last, sps, pps1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, avcc_record(sps, pps1));
  EXPECT_EQ(last, first);
  EXPECT_FALSE(avcc_if_changed(last, sps, pps1));
  auto changed = avcc_if_changed(last, sps, pps2);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed, avcc_record(sps, pps2));
  EXPECT_EQ(last, changed);
  // Back to the first sets: they differ from the last sent, so they go again.
  EXPECT_TRUE(avcc_if_changed(last, sps, pps1));
  // No record possible: nothing sent, the slot keeps what it had.
  Bytes big(65'536, 0x01);
  EXPECT_FALSE(avcc_if_changed(last, big, pps2));
  EXPECT_EQ(last, avcc_record(sps, pps1));
}

}  // namespace
}  // namespace hoplark::video
