#include <windows.h>

#include <string>
#include <string_view>

#include "base/runtime.h"

namespace hoplark {

void set_thread_name(std::string_view name) {
  // SetThreadDescription is missing on older systems and in some Wine builds.
  using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static Fn fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!fn) return;
  std::wstring wide(name.begin(), name.end());
  fn(GetCurrentThread(), wide.c_str());
}

}  // namespace hoplark
