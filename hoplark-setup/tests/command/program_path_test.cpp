/*
 * Checks path_is_under against a table of candidate paths and a Program Files base. It also checks
 * that the UTF-8 and UTF-16 conversions round-trip and replace malformed input.
 */
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "command/program_path.h"

namespace hoplark::setup {
namespace {

TEST(ProgramPathTest, OnlyInsideProgramFilesIsTrusted) {
  struct Case {
    std::u16string_view path;
    bool under;
  };
  // The table pins the rules: doubled separators and forward slashes are accepted. The base
  // itself, with or without a trailing separator, is not under it. Neither are names that merely
  // extend it ("(x86)", "X"), another drive, any "." or ".." component, a "\\?\" prefix, or an
  // empty path.
  const Case cases[] = {
      {u"C:\\Program Files\\Hoplark\\Hoplark.exe", true},
      {u"C:\\Program Files\\\\Hoplark\\Hoplark.exe", true},
      {u"C:/Program Files/Hoplark/Hoplark.exe", true},
      {u"C:\\Program Files", false},
      {u"C:\\Program Files\\", false},
      {u"C:\\Program Files (x86)\\Hoplark\\Hoplark.exe", false},
      {u"C:\\Program FilesX\\Hoplark.exe", false},
      {u"D:\\Program Files\\Hoplark\\Hoplark.exe", false},
      {u"C:\\Users\\a\\Hoplark.exe", false},
      {u"C:\\Program Files\\..\\Users\\a\\Hoplark.exe", false},
      {u"C:\\Program Files\\Hoplark\\.\\Hoplark.exe", false},
      {u"\\\\?\\C:\\Program Files\\Hoplark\\Hoplark.exe", false},
      {u"", false},
  };
  for (const auto& c : cases) {
    // The failing path is streamed so a mismatch names its case.
    EXPECT_EQ(path_is_under(c.path, u"C:\\Program Files"), c.under) << utf8_from_utf16(c.path);
  }
  EXPECT_TRUE(path_is_under(u"C:\\Program Files\\Hoplark\\Hoplark.exe", u"C:\\Program Files\\"));
  // An empty base contains nothing.
  EXPECT_FALSE(path_is_under(u"C:\\x", u""));
}

TEST(Utf16Test, ConvertsBothWays) {
  EXPECT_EQ(utf16_from_utf8("a\xc3\xa9\xf0\x9f\x98\x80"), u"a\u00e9\U0001F600");
  // An invalid byte becomes one U+FFFD, and the bytes around it still convert.
  EXPECT_EQ(utf16_from_utf8("a\xff"
                            "b"),
            u"a\uFFFDb");
  EXPECT_EQ(utf8_from_utf16(u"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
  std::u16string lone = u"x";
  // Each lone surrogate, high or low, becomes the same three-byte replacement sequence.
  lone.push_back(static_cast<char16_t>(0xD800));
  lone += u"y";
  lone.push_back(static_cast<char16_t>(0xDC00));
  EXPECT_EQ(utf8_from_utf16(lone), "x\xef\xbf\xbdy\xef\xbf\xbd");
}

}  // namespace
}  // namespace hoplark::setup
