/*
 * Handles UTF-8 on top of utf8proc, with one decode step shared by validation, decoding, repair
 * and grapheme splitting. Depending on the function, an invalid byte is either rejected or taken
 * on its own as U+FFFD. Grapheme and character prefixes return views into the caller's text, valid
 * only while that text lives.
 */
#include "utf8.h"

#include <utf8proc.h>

namespace hoplark {

namespace {
// One step of decoding: the code point and its length, or -1 length when the
// bytes at `i` are not a valid sequence (length 1 is then skipped).
struct Step {
  char32_t cp;
  int len;
};

Step decode_one(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Any non-positive result from utf8proc, which reports errors as negative codes, counts as one
  // invalid byte.
  if (n <= 0) return {0xFFFD, -1};
  return {static_cast<char32_t>(cp), static_cast<int>(n)};
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto st = decode_one(bytes, i);
    if (st.len < 0) return false;
    i += static_cast<std::size_t>(st.len);
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto st = decode_one(bytes, i);
    if (st.len < 0) return std::nullopt;
    out.push_back(st.cp);
    i += static_cast<std::size_t>(st.len);
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  // A code point utf8proc will not encode (it returns 0 bytes) is written as U+FFFD instead.
  if (n == 0) n = utf8proc_encode_char(0xFFFD, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  // Reserves one byte per code point. Multi-byte output just grows the string.
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto st = decode_one(bytes, i);
    if (st.len < 0) {
      append_utf8(out, 0xFFFD);
      // Advances one byte so the next valid sequence is kept. For example, bytes FF 41 become
      // U+FFFD followed by 'A'.
      i += 1;
    } else {
      out.append(bytes.substr(i, static_cast<std::size_t>(st.len)));
      i += static_cast<std::size_t>(st.len);
    }
  }
  return out;
}

std::vector<std::string_view> grapheme_clusters(std::string_view text) {
  std::vector<std::string_view> out;
  utf8proc_int32_t state = 0;
  std::size_t start = 0;
  char32_t prev = 0;
  bool have_prev = false;
  for (std::size_t i = 0; i < text.size();) {
    auto st = decode_one(text, i);
    // An invalid byte advances by one and is judged for breaks as U+FFFD.
    std::size_t len = st.len < 0 ? 1 : static_cast<std::size_t>(st.len);
    // state carries utf8proc's break context between calls. Rules spanning more than two code
    // points, such as pairs of regional indicators, need it.
    if (have_prev && utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                                       static_cast<utf8proc_int32_t>(st.cp), &state)) {
      out.push_back(text.substr(start, i - start));
      start = i;
    }
    prev = st.cp;
    have_prev = true;
    i += len;
  }
  // The final cluster is closed after the loop, and empty text yields no clusters.
  if (have_prev) out.push_back(text.substr(start));
  return out;
}

std::size_t grapheme_count(std::string_view text) { return grapheme_clusters(text).size(); }

std::string_view take_graphemes(std::string_view text, std::size_t n) {
  auto clusters = grapheme_clusters(text);
  if (clusters.size() <= n) return text;
  if (n == 0) return text.substr(0, 0);
  const auto& last = clusters[n - 1];
  // The prefix ends where cluster n ends, measured as a pointer distance from the start of text.
  return text.substr(0, static_cast<std::size_t>(last.data() + last.size() - text.data()));
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
    case 0x0085: case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < n && i < text.size(); ++chars) {
    auto lead = static_cast<unsigned char>(text[i]);
    // Guesses the sequence length from the lead byte. For example, 0xE2 means 3 bytes.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A truncated or invalid guess counts the lead byte alone as one character.
    if (i + len > text.size() || !is_valid_utf8(text.substr(i, len))) len = 1;
    i += len;
  }
  return text.substr(0, i);
}

}  // namespace hoplark
