// UTF-8 checks, extended grapheme clusters (UAX #29, through utf8proc) and the
// Unicode White_Space property.
#pragma once

#include <cstddef>
#include <cstdint>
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

// One character read from UTF-8 text: its code point and how many bytes it
// took. A byte that does not start a valid sequence reads as U+FFFD, takes 1
// byte and is not valid.
struct DecodedChar {
  char32_t cp;
  std::size_t len;
  bool valid;
};
// The character at byte `at` (which must be inside the text); decodes in
// place, so a secret text is never copied.
DecodedChar decode_char(std::string_view text, std::size_t at);

// Replaces every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Finds extended grapheme cluster boundaries in a stream of code points fed
// one at a time, for text that is not held as UTF-8.
class GraphemeBreaker {
 public:
  // True when a cluster ends before `cp` (never before the first one).
  bool breaks_before(char32_t cp);

 private:
  std::int32_t state_ = 0;
  char32_t prev_ = 0;
  bool have_prev_ = false;
};

// The extended grapheme clusters of valid UTF-8 text, as views into it.
// Invalid input is split as if every bad byte were U+FFFD.
std::vector<std::string_view> grapheme_clusters(std::string_view text);
std::size_t grapheme_count(std::string_view text);
// The longest prefix with at most `n` grapheme clusters.
std::string_view take_graphemes(std::string_view text, std::size_t n);

// The longest prefix with at most `n` characters: Unicode scalar values,
// where a byte that does not start a valid sequence counts as one.
std::string_view take_chars(std::string_view text, std::size_t n);

// UTF-8 to UTF-16 (as Windows calls take it), invalid sequences as U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);
// UTF-16 to UTF-8, unpaired surrogates as U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);

// The Unicode White_Space property (25 code points).
bool is_white_space(char32_t cp);

}  // namespace hoplark
