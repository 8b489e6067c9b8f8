// The JSON rules every format of the system shares.
//
// Writing is compact with one escape rule: quotation mark and backslash with a
// backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D as \b \t \n \f \r; other bytes below
// 0x20 as \u00xx (lower case); everything else, DEL and non-ASCII included, as
// its UTF-8 bytes. `Json` objects keep their keys in ascending byte order;
// `OrderedJson` keeps the order the keys were added in.
//
// Reading takes exactly one value with white space around it; numbers come in
// three kinds (non-negative integer, negative integer, 64-bit float); nesting
// deeper than 127 is a fault; a later duplicate key wins. A fault is a value
// that says what kind of fault it was and where; no library text or excerpt
// of the input is ever part of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hoplark {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class JsonFaultKind {
  CutShort,  // the input ended inside a value
  Syntax,    // anything else that is not one JSON value
};

struct JsonFault {
  JsonFaultKind kind = JsonFaultKind::Syntax;
  // The position, counted in bytes from 1, of the byte at which reading failed;
  // for a text that ended too soon, its length (0 for an empty text).
  std::size_t column = 0;
  // The same place as a line (from 1) and a byte column within that line
  // (0 before its first byte).
  std::size_t line = 1;
  std::size_t line_column = 0;
};

constexpr std::size_t kJsonMaxDepth = 127;

std::expected<Json, JsonFault> parse_json(std::string_view text);

// Compact text of a value. Strings that are not valid UTF-8 are written with
// U+FFFD in place of the bad bytes (our writers never hold such strings).
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Pretty text with two-space indentation (no final line feed).
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

}  // namespace hoplark
