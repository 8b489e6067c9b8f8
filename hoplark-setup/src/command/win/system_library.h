// Functions of system DLLs that are not KnownDLLs, bound at run time. The
// loader looks for a DLL imported at load time first in the program's own
// folder, before harden_dll_search can run: a copy planted beside the
// downloaded installer would be loaded instead of Windows' own. Bound here,
// after the hardening, such a DLL comes from the system folder only.
#pragma once

#include <windows.h>

namespace hoplark::setup {

// `LoadLibraryExW` of `dll` with `LOAD_LIBRARY_SEARCH_SYSTEM32`, then
// `GetProcAddress` of `name` in it; null when either fails. The module is
// never freed.
FARPROC system_procedure(const wchar_t* dll, const char* name);

// The same, as the function's own pointer type (`decltype(&::Function)`).
template <class F>
F system_function(const wchar_t* dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(system_procedure(dll, name)));
}

}  // namespace hoplark::setup
