/*
 * Checks two text helpers: sanitize_display_text turns each control character, NUL and C1 controls
 * included, into one space and keeps every other character, and shorten_display_text trims white
 * space at both ends and caps text at forty grapheme clusters.
 */
#include <gtest/gtest.h>

#include <string>

#include "state/display_text.h"

namespace hoplark::host {
namespace {

TEST(DisplayTextTest, SanitizeReplacesControlsOnly) {
  // The literal is split after \x7F because a hex escape would otherwise take the following d as
  // one more digit.
  EXPECT_EQ(sanitize_display_text("a\tb\nc\x7F"
                                  "d"),
            "a b c d");
  EXPECT_EQ(sanitize_display_text("\r\x01\xC2\x85\xC2\x9F\xC2\xA0"), "    \xC2\xA0");  // NEL, APC; no-break space stays
  EXPECT_EQ(sanitize_display_text("a\xE2\x80\x8D"
                                  "b"),
            "a\xE2\x80\x8D"
            "b");  // zero-width joiner stays
  // The length 3 keeps the NUL, which a plain literal would end at.
  EXPECT_EQ(sanitize_display_text(std::string_view("a\0b", 3)), "a b");
}

TEST(DisplayTextTest, ShortenTrimsAndCapsAtFortyClusters) {
  std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string text;
    std::string shortened;
  };
  // A cut keeps 39 clusters and adds the ellipsis as the fortieth: 41 x's give 39 x's and the
  // ellipsis, and a space just before the cut stays.
  const Case cases[] = {
      {repeat("x", 40), repeat("x", 40)},
      {repeat("x", 41), repeat("x", 39) + "\xE2\x80\xA6"},
      {repeat(flag, 45), repeat(flag, 39) + "\xE2\x80\xA6"},
      {repeat("e\xCC\x81\xCC\x82", 40), repeat("e\xCC\x81\xCC\x82", 40)},
      {"  \t Anna's iPhone \n\x01", "Anna's iPhone"},
      {"\xE2\x80\x83\xC2\xA0name\xE3\x80\x80", "name"},  // Unicode white space at both ends
      {repeat("x", 38) + " " + repeat("y", 5), repeat("x", 38) + " \xE2\x80\xA6"},
      {"", ""},
      {" \t\r\n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten_display_text(c.text), c.shortened) << c.text;
}

}  // namespace
}  // namespace hoplark::host
