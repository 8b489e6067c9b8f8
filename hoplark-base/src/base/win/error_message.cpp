/*
 * Turns a Windows error code into a UTF-8 system message with trailing dots, spaces and line
 * breaks cut off. When no text remains, it falls back to hex_code of the code.
 */
#include <windows.h>

#include <string>

#include "base/error.h"
#include "base/win/handles.h"

namespace hoplark {

std::string windows_error_message(std::uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n != 0 && buf != nullptr) {
    win::LocalMemory owned(buf);
    out = win::utf8_of_lossy(std::wstring_view(buf, n));
  }
  // For example, "Access is denied.\r\n" becomes "Access is denied".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (out.empty()) out = hex_code(code);
  return out;
}

}  // namespace hoplark
