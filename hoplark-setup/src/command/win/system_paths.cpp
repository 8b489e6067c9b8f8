/*
 * Thin wrappers over Windows path and file calls that turn each failure into an empty optional or
 * false. final_path retries once with the size the first call reports.
 */
#include "command/win/system_paths.h"

#include <shlobj.h>

#include <vector>

namespace hoplark::setup {

std::optional<std::wstring> known_folder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::wstring> out;
  if (SUCCEEDED(hr) && path && path[0] != L'\0') out = std::wstring(path);
  // Freed on every path: the shell may allocate even when it fails, and freeing null does nothing.
  CoTaskMemFree(path);
  return out;
}

std::optional<std::wstring> system_directory() {
  wchar_t buffer[MAX_PATH];
  UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
  // A return of MAX_PATH or more is the size the buffer would need, not a written path.
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return std::wstring(buffer, n);
}

bool is_plain_directory(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool is_regular_file(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

std::optional<std::wstring> final_path(HANDLE file) {
  constexpr DWORD kFirstTry = 1024;
  constexpr DWORD kLongest = 32768;
  std::vector<wchar_t> buffer(kFirstTry);
  DWORD n = GetFinalPathNameByHandleW(file, buffer.data(), kFirstTry, 0);
  if (n >= kFirstTry) {
    // Too small: n is the size needed, with its terminating NUL.
    if (n > kLongest) return std::nullopt;
    // Example: a 1,500-character path makes the first call return 1,501; the buffer becomes 1,502,
    // and the second call returns 1,500.
    buffer.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(file, buffer.data(), n + 1, 0);
    if (n > kLongest) return std::nullopt;
  }
  // Zero is a failure, and a result that still does not fit the buffer is treated as one.
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  return std::wstring(buffer.data(), n);
}

void remove_folder(const std::wstring& path) {
  RemoveDirectoryW(path.c_str());
}

void delete_file(const std::wstring& path) {
  DeleteFileW(path.c_str());
}

}  // namespace hoplark::setup
