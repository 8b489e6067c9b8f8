/*
 * Loads mfplat.dll once per process, from System32 only, and resolves its functions into the table
 * read by media_foundation_available and mf_functions.
 */
#include "encoding/win/mf_library.h"

namespace hoplark::host {

namespace {

struct Library {
  HMODULE module = nullptr;
  MfFunctions functions;
  bool complete = false;
};

template <class F>
void look_up(HMODULE module, const char* name, F& function) {
  // A missing export leaves the pointer null. The cast goes from FARPROC through void* to the
  // function pointer type.
  function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const Library& library() {
  // A function-local static is initialised once and thread-safely, so a failed load is remembered
  // and never tried again.
  static const Library loaded = [] {
    Library l;
    l.module = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!l.module) return l;
    auto& f = l.functions;
    look_up(l.module, "MFStartup", f.startup);
    look_up(l.module, "MFShutdown", f.shutdown);
    look_up(l.module, "MFTEnumEx", f.enum_ex);
    look_up(l.module, "MFCreateMediaType", f.create_media_type);
    look_up(l.module, "MFCreateSample", f.create_sample);
    look_up(l.module, "MFCreateMemoryBuffer", f.create_memory_buffer);
    look_up(l.module, "MFCreateDXGISurfaceBuffer", f.create_dxgi_surface_buffer);
    look_up(l.module, "MFCreateDXGIDeviceManager", f.create_dxgi_device_manager);
    look_up(l.module, "MFTEnum2", f.enum2);
    look_up(l.module, "MFCreateAttributes", f.create_attributes);
    // MFTEnum2 and MFCreateAttributes are left out of this check, so either may be null while
    // complete is true.
    l.complete = f.startup && f.shutdown && f.enum_ex && f.create_media_type && f.create_sample &&
                 f.create_memory_buffer && f.create_dxgi_surface_buffer && f.create_dxgi_device_manager;
    return l;
  }();
  return loaded;
}

}  // namespace

bool media_foundation_available() {
  return library().complete;
}

const MfFunctions& mf_functions() {
  return library().functions;
}

}  // namespace hoplark::host
