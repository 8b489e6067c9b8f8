/*
 * Converts between UTF-8 and UTF-16 by hand, splitting code points above the Basic Multilingual
 * Plane into surrogate pairs and joining them back.
 */
#include "command/utf16.h"

#include "utf8.h"

namespace hoplark::setup {

std::u16string utf16_from_utf8(std::string_view text) {
  std::u16string out;
  auto points = decode_utf8(to_valid_utf8(text));
  // Should decoding still fail, the result is empty rather than partial.
  if (!points) return out;
  out.reserve(points->size());
  for (char32_t cp : *points) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 minus 0x10000 is 0xF600, which gives 0xD83D from its top ten bits and 0xDE00 from
      // its low ten.
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf8_from_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    bool high = cp >= 0xD800 && cp <= 0xDBFF;
    // A high surrogate combines only with a low one directly after it.
    if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace hoplark::setup
