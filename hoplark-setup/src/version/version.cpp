/*
 * Reads a version string strictly into a Version and writes one back out. parse trims the
 * characters is_white_space accepts, then splits the rest on full stops and hands each piece to
 * parse_number with that position's limit, so every value already fits its field when it is
 * narrowed; to_string prints only the three kept fields.
 */
#include "version/version.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace hoplark::setup {

namespace {

// An optional "+" and one or more decimal digits with a value of at most `max`.
std::optional<std::uint32_t> parse_number(std::string_view part, std::uint32_t max) {
  // A lone "+" leaves an empty part, which the next line refuses.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at most 65535 before the next multiply, so it cannot
    // wrap; "00256" with max 255 fails only at its last digit.
    if (value > max) return std::nullopt;
  }
  return value;
}

std::string_view trim_white_space(std::string_view text) {
  auto points = decode_utf8(text);
  if (!points) return text;  // not UTF-8: its bytes can never be a version anyway
  std::size_t front = 0;
  while (front < points->size() && is_white_space((*points)[front])) ++front;
  std::size_t back = points->size();
  while (back > front && is_white_space((*points)[back - 1])) --back;
  // The leading white space's byte length comes from re-encoding the code points before front,
  // since one code point may take several bytes.
  std::size_t lead = encode_utf8(std::u32string_view(*points).substr(0, front)).size();
  std::size_t body = encode_utf8(std::u32string_view(*points).substr(front, back - front)).size();
  return text.substr(lead, body);
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  text = trim_white_space(text);
  std::uint32_t numbers[4] = {};
  constexpr std::uint32_t kMax[4] = {255, 255, 65535, 65535};
  std::size_t count = 0;
  while (true) {
    // A fifth piece, as in "1.2.3.4.5", is refused here before it is read.
    if (count == 4) return std::nullopt;
    std::size_t dot = text.find('.');
    auto number = parse_number(text.substr(0, dot), kMax[count]);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    // The last piece has no full stop after it; a trailing full stop, as in "1.2.3.", leaves an
    // empty piece that parse_number has already refused.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // "1.2" ends with count 2 and is refused; a fourth number is read and range-checked but not
  // kept.
  if (count < 3) return std::nullopt;
  return Version{static_cast<std::uint8_t>(numbers[0]), static_cast<std::uint8_t>(numbers[1]),
                 static_cast<std::uint16_t>(numbers[2])};
}

std::string Version::to_string() const {
  return fmt::format("{}.{}.{}", major, minor, build);
}

}  // namespace hoplark::setup
