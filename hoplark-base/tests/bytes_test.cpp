#include "base/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hoplark {
namespace {

TEST(NetworkOrderTest, EachWidthPutsTheMostSignificantByteFirstAndReadsItBack) {
  const std::vector<std::uint8_t> want{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

  std::vector<std::uint8_t> appended;
  append_be16(appended, 0x0123);
  append_be32(appended, 0x456789ab);
  append_be16(appended, 0xcdef);
  EXPECT_EQ(appended, want);

  std::vector<std::uint8_t> stored(8);
  store_be64(stored.data(), 0x0123456789abcdefULL);
  EXPECT_EQ(stored, want);
  store_be32(stored.data() + 4, 0x89abcdef);
  store_be16(stored.data(), 0x0123);
  EXPECT_EQ(stored, want);

  EXPECT_EQ(load_be16(want.data() + 6), 0xcdefu);
  EXPECT_EQ(load_be32(want.data() + 1), 0x23456789u);
  EXPECT_EQ(load_be64(want.data()), 0x0123456789abcdefULL);
  std::vector<std::uint8_t> grown;
  append_be64(grown, 0xffffffff00000001ULL);
  EXPECT_EQ(load_be64(grown.data()), 0xffffffff00000001ULL);
}

TEST(LittleEndianTest, PutsAndReadsTheLeastSignificantByteFirst) {
  const std::vector<std::uint8_t> bytes{0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01, 0xff};
  EXPECT_EQ(load_le16(bytes.data()), 0xcdefu);
  EXPECT_EQ(load_le32(bytes.data()), 0x89abcdefu);
  EXPECT_EQ(load_le32(bytes.data() + 1), 0x6789abcdu);
  EXPECT_EQ(load_le64(bytes.data()), 0x0123456789abcdefULL);
  EXPECT_EQ(load_le64(bytes.data() + 1), 0xff0123456789abcdULL);

  std::vector<std::uint8_t> stored(9, 0xff);
  store_le64(stored.data(), 0x0123456789abcdefULL);
  EXPECT_EQ(stored, bytes);
  std::vector<std::uint8_t> four(5, 0xff);
  store_le32(four.data(), 0x89abcdef);
  EXPECT_EQ(four, (std::vector<std::uint8_t>{0xef, 0xcd, 0xab, 0x89, 0xff}));
}

}  // namespace
}  // namespace hoplark
