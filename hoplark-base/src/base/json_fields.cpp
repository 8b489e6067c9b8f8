/*
 * Each value reading returns nullopt when a value's type does not fit. json_count clamps
 * out-of-range numbers instead of refusing them. member looks up a key and returns nullptr for a
 * non-object or an absent key. has_only_members checks an object's keys against an allowed list.
 */
#include "base/json_fields.h"

#include <algorithm>
#include <utility>

namespace hoplark {

std::optional<std::string> json_string(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> json_bool(const Json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::span<const Json>> json_array(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  // The span views the array's own elements, so it stays valid only while v lives and its array is
  // not changed.
  return std::span<const Json>(v.get_ref<const Json::array_t&>());
}

std::optional<double> json_float(const Json& v) {
  // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
  // values.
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
    // Converting a double at or above 2^64 to uint64_t is undefined, so such values clamp; 1e20
    // gives 2^64 - 1.
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json* member(Json& object, std::string_view key) {
  // Casting away const is sound here because the caller holds object as non-const.
  return const_cast<Json*>(member(std::as_const(object), key));
}

bool has_only_members(const Json& object, std::span<const std::string_view> keys) {
  if (!object.is_object()) return false;
  // An empty object passes whatever the keys.
  return std::ranges::all_of(object.items(), [keys](const auto& item) {
    return std::ranges::find(keys, std::string_view(item.key())) != keys.end();
  });
}

}  // namespace hoplark
