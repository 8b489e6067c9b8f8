/*
 * Checks the UTF-8 and byte helpers on fixed inputs: validating and repairing byte strings,
 * decoding one code point at an offset, splitting text into grapheme clusters from bytes and
 * through a breaker fed one code point at a time, classifying white space, and hex and equality
 * helpers. Each test compares exact results.
 */
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/utf8.h"

namespace hoplark {
namespace {

TEST(Utf8Test, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // over-long
  EXPECT_EQ(to_valid_utf8("a\xff"
                          "b"),
            "a\xef\xbf\xbd"
            "b");
}

TEST(Utf8Test, GraphemeClusters) {
  // e + combining acute, a flag (two regional indicators), a family emoji with ZWJs.
  std::string text =
      "e\xcc\x81"
      "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7"
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"
      "x";
  // Four clusters although the text holds many more code points: the combining mark, the flag and
  // the joined family each stay whole.
  auto clusters = grapheme_clusters(text);
  ASSERT_EQ(clusters.size(), 4u);
  EXPECT_EQ(clusters[0], "e\xcc\x81");
  EXPECT_EQ(clusters[3], "x");
  EXPECT_EQ(take_graphemes(text, 2), "e\xcc\x81\xf0\x9f\x87\xab\xf0\x9f\x87\xb7");
  EXPECT_EQ(take_graphemes(text, 0), "");
  // Asking for more clusters than exist gives back the whole text.
  EXPECT_EQ(take_graphemes(text, 9), text);
  EXPECT_EQ(grapheme_count("\r\n"), 1u);
}

TEST(Utf8Test, DecodeCharInPlace) {
  std::string_view text = "a\xc3\xa9\xff\xf0\x9f\x98\x80";
  const DecodedChar want[] = {{U'a', 1, true}, {0xE9, 2, true}, {0xFFFD, 1, false}, {0x1F600, 4, true}};
  std::size_t at = 0;
  for (const auto& w : want) {
    // A bad byte decodes to the replacement code point with length 1, so the walk resumes at the
    // next byte; the check on at after the loop shows each byte was taken once.
    auto got = decode_char(text, at);
    EXPECT_EQ(got.cp, w.cp);
    EXPECT_EQ(got.len, w.len);
    EXPECT_EQ(got.valid, w.valid);
    at += got.len;
  }
  EXPECT_EQ(at, text.size());
  // A sequence cut short by the end of the text.
  EXPECT_FALSE(decode_char("\xe2\x82", 0).valid);
}

TEST(Utf8Test, GraphemeBreakerAgreesWithTheClusters) {
  // A flag, a family joined by ZWJ, a letter with two combining marks, CR LF.
  std::u32string cps = U"\U0001F1EB\U0001F1F7\U0001F468\u200D\U0001F469\u200D\U0001F467e\u0301\u0323\r\nx";
  GraphemeBreaker breaker;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // The breaker keeps state between calls; i == 0 makes the first code point a start whatever it
    // answers. The starts come from the flag taking 2 code points, the family 5, the marked letter
    // 3 and CR LF 2.
    if (breaker.breaks_before(cps[i]) || i == 0) starts.push_back(i);
  }
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 2, 7, 10, 12}));
  EXPECT_EQ(grapheme_count(encode_utf8(cps)), starts.size());
}

TEST(Utf8Test, WhiteSpaceProperty) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                      0x205F, 0x3000}) {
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
  // An odd count of digits or a non-hex digit is refused; upper-case digits are accepted.
  EXPECT_FALSE(parse_hex("0"));
  EXPECT_FALSE(parse_hex("0g"));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // Texts of different lengths compare unequal.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace hoplark
