#include <windows.h>

#include <filesystem>
#include <string>

#include "base_testing/build_paths.h"

namespace hoplark::base_testing {

namespace {

std::filesystem::path find_own_folder() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return std::filesystem::current_path();
    // A name that filled the buffer may have been cut short.
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(name).parent_path();
    }
    name.resize(name.size() * 2);
  }
}

}  // namespace

std::filesystem::path own_folder() {
  static const std::filesystem::path folder = find_own_folder();
  return folder;
}

}  // namespace hoplark::base_testing
