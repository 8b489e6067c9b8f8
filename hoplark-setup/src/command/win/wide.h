// The Windows side of the portable UTF-16 strings: wchar_t and char16_t are
// both 16-bit code units here, so the same storage serves both.
#pragma once

#include <string>
#include <string_view>

namespace hoplark::setup {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline const wchar_t* wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline std::u16string from_wide(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}
inline std::u16string from_wide(std::wstring_view text) {
  return from_wide(text.data(), text.size());
}

}  // namespace hoplark::setup
