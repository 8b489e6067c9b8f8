#include "json.h"

#include <cmath>
#include <limits>

namespace hoplark {

namespace {

// Finds the first place where arrays and objects nest deeper than the limit,
// skipping over strings. Returns the 0-based index of the opening bracket.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return i;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return std::nullopt;
}

void locate(std::string_view text, JsonFault& f, std::size_t consumed) {
  f.line = 1;
  std::size_t line_start = 0;
  // Line feeds before the byte at which reading stopped start new lines; that
  // byte itself (which may be a line feed) belongs to the line it ends.
  for (std::size_t i = 0; i + 1 < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++f.line;
      line_start = i + 1;
    }
  }
  f.line_column = consumed > line_start ? consumed - line_start : 0;
}

// Builds the value through nlohmann's own DOM builder, keeping only the
// position and class of a fault.
class Builder {
 public:
  explicit Builder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    failed = true;
    position_ = position;
    out_of_range = ex.id >= 400 && ex.id < 500;
    return false;
  }

  bool failed = false;
  std::size_t position_ = 0;
  bool out_of_range = false;

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

}  // namespace

std::expected<Json, JsonFault> parse_json(std::string_view text) {
  // nlohmann skips a leading byte-order mark; no format of ours allows one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    JsonFault f{JsonFaultKind::Syntax, 1};
    locate(text, f, 1);
    return std::unexpected(f);
  }
  if (auto at = too_deep_at(text)) {
    JsonFault f{JsonFaultKind::Syntax, *at + 1};
    locate(text, f, *at + 1);
    return std::unexpected(f);
  }
  Json root;
  Builder b(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
    b.failed = true;
  }
  if (ok && !b.failed) return root;
  JsonFault f;
  // nlohmann counts the byte it failed on; reading past the end counts one more.
  if (b.position_ > text.size() && !b.out_of_range) {
    f.kind = JsonFaultKind::CutShort;
    f.column = text.size();
  } else {
    f.kind = JsonFaultKind::Syntax;
    f.column = std::min(b.position_ == 0 ? std::size_t{1} : b.position_, text.size() == 0 ? 0 : text.size());
  }
  locate(text, f, f.column);
  return std::unexpected(f);
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string to_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string to_pretty(const OrderedJson& value) {
  return value.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<double> json_float(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_count(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d > 0)) return 0;  // negatives and NaN
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace hoplark
