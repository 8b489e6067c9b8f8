/*
 * Reads a process's image path in Win32 or native form, or gives none when Windows refuses.
 */
#include "logon/win/process_image.h"

#include <vector>

namespace hoplark::host::win {

std::optional<std::wstring> process_image_path(HANDLE process, bool win32_form) {
  std::vector<wchar_t> buffer(32768);
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!QueryFullProcessImageNameW(process, win32_form ? 0 : PROCESS_NAME_NATIVE, buffer.data(), &size)) {
    return std::nullopt;
  }
  // The call has rewritten size to the characters it wrote, without the terminating null.
  return std::wstring(buffer.data(), size);
}

}  // namespace hoplark::host::win
