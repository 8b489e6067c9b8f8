/*
 * Resets owned Windows handles and converts text between the system's UTF-16 and UTF-8. The strict
 * direction uses the Win32 converter, and the lossy direction reuses the shared UTF-16 decoder.
 */
#include "base/win/handles.h"

#include "base/error.h"
#include "base/utf8.h"

namespace hoplark::win {

bool OwnedHandle::reset(HANDLE h) {
  HANDLE old = std::exchange(h_, h);
  // Null and INVALID_HANDLE_VALUE hold nothing to close, so swapping one out reports success.
  if (old == nullptr || old == INVALID_HANDLE_VALUE) return true;
  return CloseHandle(old) != 0;
}

std::optional<std::string> utf8_of(std::wstring_view text) {
  if (text.empty()) return std::string();
  // The first call, with no buffer, only measures the output. The second call fills a string of
  // exactly that size.
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail the measuring call, which yields
  // nullopt.
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string utf8_of_lossy(std::wstring_view text) {
  // The cast to char16_t relies on wchar_t being 16 bits. The assert stops compilation where it is
  // not.
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  return utf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

std::wstring wide_of(std::string_view text) {
  auto valid = to_valid_utf8(text);
  if (valid.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, valid.data(), static_cast<int>(valid.size()), out.data(), n);
  return out;
}

std::uint32_t last_hresult() {
  return hresult_from_windows_error(GetLastError());
}

}  // namespace hoplark::win
