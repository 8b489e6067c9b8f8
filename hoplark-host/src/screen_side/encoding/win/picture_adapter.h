// The graphics adapter behind the capture's Direct3D 11 device: the one that
// holds the pictures, whose encoders the encoder prefers.
#pragma once

#include <d3d11.h>

#include <optional>

#include "encoding/transform.h"

namespace hoplark::host {

// None for a null device, or when the device does not say its adapter.
std::optional<AdapterId> adapter_of(ID3D11Device* device);

}  // namespace hoplark::host
