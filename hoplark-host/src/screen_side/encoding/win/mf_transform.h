// The transform seam on Media Foundation: one H.264 encoding transform
// (its attributes, media types, codec properties, samples and events), the
// hardware encoders Windows lists, and the system that starts COM and Media
// Foundation on the video thread and ends them with the encoder.
#pragma once

#include <windows.h>

#include <d3d11.h>
#include <wrl/client.h>

#include <memory>

#include "encoding/transform.h"
#include "encoding/win/mf_startup.h"

namespace hoplark::host {

// Takes the guard of a successful start-up, which it ends when dropped;
// `device` may be null (no texture path and no staging copy then).
std::unique_ptr<TransformSystem> media_foundation_system(MfComGuard guard, Microsoft::WRL::ComPtr<ID3D11Device> device);

}  // namespace hoplark::host
