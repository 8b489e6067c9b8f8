/*
 * Everything here is built on decode_char, which reads one character with utf8proc. Each scanning
 * loop moves on by the length it reports, which is at least one byte, so a bad byte can never
 * stall a loop. The grapheme functions build on the views that grapheme_clusters returns.
 */
#include "base/utf8.h"

#include <utf8proc.h>

namespace hoplark {

DecodedChar decode_char(std::string_view text, std::size_t at) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                            static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
  // A failed read becomes U+FFFD over a single byte, so the caller goes on at the next byte.
  if (n <= 0) return {0xFFFD, 1, false};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n), true};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto st = decode_char(bytes, i);
    if (!st.valid) return false;
    i += st.len;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  // One slot per byte is enough, because every code point takes at least one byte.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto st = decode_char(bytes, i);
    if (!st.valid) return std::nullopt;
    out.push_back(st.cp);
    i += st.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  // When utf8proc encodes nothing for cp, U+FFFD is written instead.
  if (n == 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto st = decode_char(bytes, i);
    if (!st.valid) {
      append_utf8(out, 0xFFFD);
    } else {
      // Valid sequences are copied byte for byte and are not re-encoded.
      out.append(bytes.substr(i, st.len));
    }
    i += st.len;
  }
  return out;
}

bool GraphemeBreaker::breaks_before(char32_t cp) {
  // state_ carries utf8proc's break state between calls, so one breaker must see a text's code
  // points in order.
  bool brk = have_prev_ && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev_),
                                                            static_cast<utf8proc_int32_t>(cp), &state_);
  prev_ = cp;
  have_prev_ = true;
  return brk;
}

std::vector<std::string_view> grapheme_clusters(std::string_view text) {
  std::vector<std::string_view> out;
  GraphemeBreaker breaker;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto st = decode_char(text, i);
    // For "ab", the break before 'b' at i = 1 pushes "a" and starts the next cluster at 1. The
    // last cluster is pushed after the loop.
    if (breaker.breaks_before(st.cp)) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
    i += st.len;
  }
  if (!text.empty()) out.push_back(text.substr(start));
  return out;
}

std::size_t grapheme_count(std::string_view text) {
  return grapheme_clusters(text).size();
}

std::string_view take_graphemes(std::string_view text, std::size_t n) {
  auto clusters = grapheme_clusters(text);
  if (clusters.size() <= n) return text;
  if (n == 0) return text.substr(0, 0);
  const auto& last = clusters[n - 1];
  // For "e", U+0301, "x" with n = 1, the prefix ends where cluster 0 ends, 3 bytes in.
  return text.substr(0, static_cast<std::size_t>(last.data() + last.size() - text.data()));
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The fourteen cases above plus the eleven in this range make the 25.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < n && i < text.size(); ++chars) {
    auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 gives 2, and a continuation byte gives 1.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A truncated or invalid sequence counts as one byte, just as decode_char counts it.
    if (i + len > text.size() || !is_valid_utf8(text.substr(i, len))) len = 1;
    i += len;
  }
  return text.substr(0, i);
}

std::u16string utf16_from_utf8(std::string_view text) {
  std::u16string out;
  auto points = decode_utf8(to_valid_utf8(text));
  if (!points) return out;
  out.reserve(points->size());
  for (char32_t cp : *points) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // U+1F600 minus 0x10000 is 0xF600, which gives 0xD83D (high) and 0xDE00 (low).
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
    // A high surrogate is joined only with a following low one, and the pair uses up both units.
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

}  // namespace hoplark
