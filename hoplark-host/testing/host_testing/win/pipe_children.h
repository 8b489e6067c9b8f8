// Programs the Windows pipe tests start beside themselves: the pipe probe
// (its mode in HOPLARK_PROBE) and Hoplark.exe.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace hoplark::host::host_testing {

// A program in the test program's own folder.
inline std::wstring sibling(const std::wstring& file) {
  std::wstring path(32'768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + file;
}

inline std::wstring probe_path() {
  return sibling(L"hoplark_pipe_probe.exe");
}

// Sets the probe's mode for the children started from here on.
inline void set_probe_mode(const wchar_t* mode) {
  SetEnvironmentVariableW(L"HOPLARK_PROBE", mode);
}

// Which process one was: its id, and its creation time (a FILETIME's count
// of 100 ns), which together name it even once Windows has given the id to
// another process.
struct ProcessIdentity {
  DWORD id = 0;
  std::uint64_t created = 0;
};

inline ProcessIdentity identity_of(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  GetProcessTimes(process, &created, &exited, &kernel, &user);
  return {GetProcessId(process), (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime};
}

}  // namespace hoplark::host::host_testing
