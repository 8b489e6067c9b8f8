// Reading the members of a JSON object, shared by every reader of a format
// that is one object with named members.
//
// A value reading turns one value into one C++ type, or says it cannot. A
// member reading applies one to the member under a key; what an absent, null
// or unusable member means is the caller's choice (`FieldRule`), because the
// formats differ: the control pipe refuses what it cannot use, the phone's
// lines fall back on defaults. Members that no reading asks for are ignored;
// a format that refuses unknown members checks with `has_only_members`.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.h"

namespace hoplark {

// Value readings: nullopt for a value of another type, or out of range.
std::optional<std::string> json_string(const Json& v);
std::optional<bool> json_bool(const Json& v);
std::optional<std::span<const Json>> json_array(const Json& v);
// Any JSON number, as a float.
std::optional<double> json_float(const Json& v);
// Count reading: non-negative integers unchanged, negatives 0, floats cut toward
// zero (negative to 0, at or above 2^64 to 2^64 - 1).
std::optional<std::uint64_t> json_count(const Json& v);

// Which JSON numbers an integer reading takes. Whatever the form, a number
// outside the range of the type read is refused.
enum class IntegerForm {
  Unsigned,  // an integer written without a minus sign: "-0" and every float refused
  Integer,   // any integer, "-0" included; a float is refused even when whole (2.0)
  Whole,     // an integer, or a float without a fraction (2.0, 1e3)
};

template <std::integral T>
std::optional<T> json_integer(const Json& v, IntegerForm form) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (!std::in_range<T>(n)) return std::nullopt;
    return static_cast<T>(n);
  }
  if (v.is_number_integer()) {
    // A non-negative integer is only stored signed when it was written "-0".
    if (form == IntegerForm::Unsigned) return std::nullopt;
    auto n = v.get<std::int64_t>();
    if (!std::in_range<T>(n)) return std::nullopt;
    return static_cast<T>(n);
  }
  if (v.is_number_float() && form == IntegerForm::Whole) {
    double d = v.get<double>();
    // [min, max + 1) of T, each a power of two and so exact as a double.
    const double end = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double begin = std::is_signed_v<T> ? -end : 0.0;
    if (!(d >= begin && d < end) || d != std::trunc(d)) return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

// The member under `key`, null included; nullptr when it is absent or
// `object` is not an object.
const Json* member(const Json& object, std::string_view key);
// The same, for a reader that moves a value (a secret) out of its object.
Json* member(Json& object, std::string_view key);

// Whether every member of `object` has one of `keys` (false when `object` is
// not an object).
bool has_only_members(const Json& object, std::span<const std::string_view> keys);

// What a member reading does with a member that is absent, null, or not what
// its value reading takes.
enum class FieldRule {
  Required,  // absent or null: a fault; unusable: a fault
  Optional,  // absent or null: no value; unusable: a fault
  Lenient,   // absent, null or unusable: no value, never a fault
};

enum class FieldFault {
  Missing,   // absent or null
  Unusable,  // of another type, or a number outside what the reading takes
};

// A member reading's result under each rule: the value for Required, the
// value if any for Optional (both or a fault), and the value if any for
// Lenient.
template <class T, FieldRule R>
using Field = std::conditional_t<
    R == FieldRule::Required, std::expected<T, FieldFault>,
    std::conditional_t<R == FieldRule::Optional, std::expected<std::optional<T>, FieldFault>, std::optional<T>>>;

// The member under `key` through `read`, a value reading (any callable from
// `const Json&` to a std::optional).
template <FieldRule R = FieldRule::Required, class Read,
          class T = typename std::invoke_result_t<Read&, const Json&>::value_type>
Field<T, R> field(const Json& object, std::string_view key, Read&& read) {
  const Json* v = member(object, key);
  if (!v || v->is_null()) {
    if constexpr (R == FieldRule::Required) {
      return std::unexpected(FieldFault::Missing);
    } else {
      return std::optional<T>();
    }
  }
  std::optional<T> value = std::invoke(read, *v);
  if constexpr (R == FieldRule::Lenient) {
    return value;
  } else {
    if (!value) return std::unexpected(FieldFault::Unusable);
    return std::move(*value);
  }
}

template <FieldRule R = FieldRule::Required>
Field<std::string, R> string_field(const Json& object, std::string_view key) {
  return field<R>(object, key, json_string);
}

template <FieldRule R = FieldRule::Required>
Field<bool, R> bool_field(const Json& object, std::string_view key) {
  return field<R>(object, key, json_bool);
}

template <FieldRule R = FieldRule::Required>
Field<std::span<const Json>, R> array_field(const Json& object, std::string_view key) {
  return field<R>(object, key, json_array);
}

template <FieldRule R = FieldRule::Required>
Field<double, R> float_field(const Json& object, std::string_view key) {
  return field<R>(object, key, json_float);
}

template <FieldRule R = FieldRule::Required>
Field<std::uint64_t, R> count_field(const Json& object, std::string_view key) {
  return field<R>(object, key, json_count);
}

template <std::integral T, FieldRule R = FieldRule::Required>
Field<T, R> integer_field(const Json& object, std::string_view key, IntegerForm form) {
  return field<R>(object, key, [form](const Json& v) { return json_integer<T>(v, form); });
}

}  // namespace hoplark
