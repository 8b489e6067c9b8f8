// Media Foundation bound late: "mfplat.dll" is loaded from the system folder
// only, on first use, and its functions looked up there, so the program
// starts on a Windows without Media Foundation and calls none of it then.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mftransform.h>

namespace hoplark::host {

// MFTEnum2, which lists the hardware transforms of one adapter (Windows 10
// 1703 and later); this toolchain's headers lack it.
using MfTEnum2 = HRESULT(WINAPI*)(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                                  const MFT_REGISTER_TYPE_INFO* output, IMFAttributes* attributes,
                                  IMFActivate*** activates, UINT32* count);

struct MfFunctions {
  decltype(&::MFStartup) startup = nullptr;
  decltype(&::MFShutdown) shutdown = nullptr;
  decltype(&::MFTEnumEx) enum_ex = nullptr;
  decltype(&::MFCreateMediaType) create_media_type = nullptr;
  decltype(&::MFCreateSample) create_sample = nullptr;
  decltype(&::MFCreateMemoryBuffer) create_memory_buffer = nullptr;
  decltype(&::MFCreateDXGISurfaceBuffer) create_dxgi_surface_buffer = nullptr;
  decltype(&::MFCreateDXGIDeviceManager) create_dxgi_device_manager = nullptr;
  // Not needed for Media Foundation to count as available: null where
  // Windows has no MFTEnum2, and every hardware encoder is listed then.
  MfTEnum2 enum2 = nullptr;
  decltype(&::MFCreateAttributes) create_attributes = nullptr;
};

// Worked out once per process: whether "mfplat.dll" loaded from the system
// folder with every function below. The module is never freed.
bool media_foundation_available();

// The functions; only after media_foundation_available() said yes.
const MfFunctions& mf_functions();

}  // namespace hoplark::host
