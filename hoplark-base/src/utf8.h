// UTF-8 checks, extended grapheme clusters (UAX #29, through utf8proc) and the
// Unicode White_Space property.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hoplark {

bool is_valid_utf8(std::string_view bytes);

// Decodes valid UTF-8 into code points; nullopt for invalid input.
std::optional<std::u32string> decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// Replaces every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The extended grapheme clusters of valid UTF-8 text, as views into it.
// Invalid input is split as if every bad byte were U+FFFD.
std::vector<std::string_view> grapheme_clusters(std::string_view text);
std::size_t grapheme_count(std::string_view text);
// The longest prefix with at most `n` grapheme clusters.
std::string_view take_graphemes(std::string_view text, std::size_t n);

// The longest prefix with at most `n` characters: Unicode scalar values,
// where a byte that does not start a valid sequence counts as one.
std::string_view take_chars(std::string_view text, std::size_t n);

// The Unicode White_Space property (25 code points).
bool is_white_space(char32_t cp);

}  // namespace hoplark
