#include <gtest/gtest.h>

#include "bytes.h"
#include "utf8.h"

namespace hoplark {
namespace {

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));           // cut short
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));   // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));       // over-long
  EXPECT_EQ(to_valid_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

TEST(Utf8Test, GraphemeClusters) {
  // e + combining acute, a flag (two regional indicators), a family emoji with ZWJs.
  std::string text = "e\xcc\x81" "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7" "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7" "x";
  auto clusters = grapheme_clusters(text);
  ASSERT_EQ(clusters.size(), 4u);
  EXPECT_EQ(clusters[0], "e\xcc\x81");
  EXPECT_EQ(clusters[3], "x");
  EXPECT_EQ(take_graphemes(text, 2), "e\xcc\x81\xf0\x9f\x87\xab\xf0\x9f\x87\xb7");
  EXPECT_EQ(take_graphemes(text, 0), "");
  EXPECT_EQ(take_graphemes(text, 9), text);
  EXPECT_EQ(grapheme_count("\r\n"), 1u);
}

TEST(Utf8Test, WhiteSpaceProperty) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                      0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x00, 0x1F, 0x41, 0x200B, 0x180E, 0xFEFF}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(BytesTest, HexAndConstantTimeCompare) {
  std::uint8_t b[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(hex_lower(b), "00abff");
  EXPECT_EQ(parse_hex("00ABff"), (std::vector<std::uint8_t>{0x00, 0xab, 0xff}));
  EXPECT_FALSE(parse_hex("0"));
  EXPECT_FALSE(parse_hex("0g"));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace hoplark
