// ASCII text helpers that several readers share: case folding for names that
// Windows compares without case, and hexadecimal digits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hoplark {

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);
// True when `text` starts with `prefix`, comparing ASCII letters without case.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool all_ascii_digits(std::string_view text);  // false for empty text

// 0..15 for a hexadecimal digit of either case, else -1.
constexpr int hex_digit_value(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

}  // namespace hoplark
