/*
 * Looks up one export of a DLL loaded from the system folder alone, never the program's folder.
 */
#include "command/win/system_library.h"

namespace hoplark::setup {

FARPROC system_procedure(const wchar_t* dll, const char* name) {
  HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return GetProcAddress(module, name);
}

}  // namespace hoplark::setup
