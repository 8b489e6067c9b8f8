/*
 * Compares lengths before characters, so std::equal only reads inside both views.
 */
#include "base/text.h"

#include <algorithm>

namespace hoplark {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Folds a copy one byte at a time; bytes outside 'A' to 'Z', UTF-8 bytes included, pass
  // unchanged.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool all_ascii_digits(std::string_view text) {
  // all_of is true for an empty range, so empty text is rejected separately.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace hoplark
