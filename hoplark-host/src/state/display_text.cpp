/*
 * Makes outside text fit to show. Sanitizing first repairs the UTF-8, then turns each control
 * character into one space. Shortening builds on that: it trims white space and cuts the text to
 * 40 grapheme clusters.
 */
#include "state/display_text.h"

#include "base/utf8.h"

namespace hoplark::host {

std::string sanitize_display_text(std::string_view text) {
  auto valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      out.push_back(' ');  // U+0080 to U+009F, the C1 controls
      ++i;
    } else {
      out.push_back(valid[i]);
    }
  }
  return out;
}

std::string shorten_display_text(std::string_view text) {
  constexpr std::size_t kMaxClusters = 40;
  auto clean = sanitize_display_text(text);
  auto cps = decode_utf8(clean).value_or(std::u32string());
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_white_space(cps[begin])) ++begin;
  while (end > begin && is_white_space(cps[end - 1])) --end;
  auto trimmed = encode_utf8(std::u32string_view(cps).substr(begin, end - begin));
  if (grapheme_count(trimmed) <= kMaxClusters) return trimmed;
  // Text of 45 clusters keeps its first 39 and adds the ellipsis, 40 in all.
  std::string out(take_graphemes(trimmed, kMaxClusters - 1));
  out += "\u2026";
  return out;
}

}  // namespace hoplark::host
