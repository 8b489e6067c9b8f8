// The Windows opener: Media Foundation from the system folder, COM in the
// multithreaded apartment and Media Foundation's lite start-up on the video
// thread, the capture's device shared under multithread protection, then the
// first open of the encoder.
#include "encoding/win/open_encoder.h"

#include <windows.h>

#include <d3d10.h>
#include <d3d11.h>
#include <wrl/client.h>

#include "encoding/mf_encoder.h"
#include "encoding/win/mf_library.h"
#include "encoding/win/mf_startup.h"
#include "encoding/win/mf_transform.h"

namespace hoplark::host {

namespace {

// The capture and the encoder's transforms share the device's immediate
// context; nothing here is worth failing for.
void protect_for_threads(ID3D11Device* device) {
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  Microsoft::WRL::ComPtr<ID3D10Multithread> multithread;
  if (context && SUCCEEDED(context.As(&multithread)) && multithread) multithread->SetMultithreadProtected(TRUE);
}

}  // namespace

Result<std::unique_ptr<VideoEncoder>> open_video_encoder(CaptureDevice device, const StreamFormat& format,
                                                         EncoderChoice choice, const LogSink& log) {
  if (!media_foundation_available()) return fail("no Media Foundation on this PC");
  auto guard = start_media_foundation();
  if (!guard) return std::unexpected(guard.error());
  Microsoft::WRL::ComPtr<ID3D11Device> d3d11(static_cast<ID3D11Device*>(device.d3d11));
  if (d3d11) protect_for_threads(d3d11.Get());
  auto encoder = std::make_unique<MfH264Encoder>(media_foundation_system(*guard, std::move(d3d11)), log, choice);
  if (auto opened = encoder->open(format); !opened) return std::unexpected(opened.error());
  return encoder;
}

}  // namespace hoplark::host
