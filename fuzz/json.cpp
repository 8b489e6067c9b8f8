// The shared JSON reader: any bytes give a value or a fault, never a crash,
// and a fault's position lies within the text. Our reader is also checked
// against nlohmann's own reader, which the formats were first read with: the
// same texts are taken, to the same values, and a fault is found at the same
// byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace {

// Keeps nlohmann's value and the place and class of its fault.
class Reference {
 public:
  explicit Reference(hoplark::Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(hoplark::Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(hoplark::Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(hoplark::Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(hoplark::Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(std::string& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception& ex) {
    failed = true;
    position = at;
    out_of_range = ex.id >= 400 && ex.id < 500;
    return false;
  }

  bool failed = false;
  std::size_t position = 0;
  bool out_of_range = false;

 private:
  nlohmann::detail::json_sax_dom_parser<hoplark::Json> dom_;
};

// The fault nlohmann finds, in our terms; none when it reads a value.
std::optional<hoplark::JsonFault> reference_fault(std::string_view text, hoplark::Json& root) {
  Reference r(root);
  bool ok = false;
  try {
    ok = hoplark::Json::sax_parse(text.begin(), text.end(), &r, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    r.failed = true;
  }
  if (ok && !r.failed) return std::nullopt;
  hoplark::JsonFault f;
  if (r.position > text.size() && !r.out_of_range) {
    f.kind = hoplark::JsonFaultKind::CutShort;
    f.column = text.size();
  } else {
    f.kind = hoplark::JsonFaultKind::Syntax;
    f.column = std::min(r.position == 0 ? std::size_t{1} : r.position, text.size() == 0 ? 0 : text.size());
  }
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = hoplark::parse_json(text);
  if (v) {
    // What we read we can write, and it reads back the same.
    auto again = hoplark::parse_json(hoplark::to_compact(*v));
    if (!again || *again != *v) __builtin_trap();
  } else if (v.error().column > size) {
    __builtin_trap();
  }
  // nlohmann skips a leading byte-order mark and takes a zero byte for the
  // end of the text, both of which we refuse; deep nesting is refused before
  // reading.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) return 0;
  if (text.find('\0') != std::string_view::npos) return 0;
  auto opening = std::count_if(text.begin(), text.end(), [](char c) { return c == '[' || c == '{'; });
  if (!v && v.error().kind == hoplark::JsonFaultKind::Syntax && opening > 127) return 0;
  hoplark::Json reference;
  auto fault = reference_fault(text, reference);
  if (fault.has_value() != !v) __builtin_trap();
  // Written out, numbers show their kind too (1, -1, 1.0).
  if (v && hoplark::to_compact(*v) != hoplark::to_compact(reference)) __builtin_trap();
  if (fault && (fault->kind != v.error().kind || fault->column != v.error().column)) __builtin_trap();
  return 0;
}
