/*
 * Resets owned Windows handles and converts text between UTF-16 and UTF-8. The lossy direction
 * walks UTF-16 code units itself, joining surrogate pairs and writing each code point through
 * append_utf8.
 */
#include "win/handles.h"

#include "error.h"
#include "utf8.h"

namespace hoplark::win {

bool OwnedHandle::reset(HANDLE h) {
  HANDLE old = std::exchange(h_, h);
  // Replacing a null or invalid handle has nothing to close and reports success.
  if (old == nullptr || old == INVALID_HANDLE_VALUE) return true;
  return CloseHandle(old) != 0;
}

std::optional<std::string> utf8_of(std::wstring_view text) {
  if (text.empty()) return std::string();
  // Measures with a null buffer, then converts into a string of exactly that size.
  // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail, giving nullopt.
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string utf8_of_lossy(std::wstring_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one forms one code point. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone surrogate of either kind becomes U+FFFD.
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::wstring wide_of(std::string_view text) {
  // Text is repaired first, so the converter only sees valid UTF-8 and needs no error flags.
  auto valid = to_valid_utf8(text);
  if (valid.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(), n);
  return out;
}

std::uint32_t last_hresult() { return hresult_from_windows_error(GetLastError()); }

}  // namespace hoplark::win
