// Which hardware encoders the selection tries. On a PC with two graphics
// adapters (a laptop's integrated and discrete GPUs) an encoder of the other
// adapter may open with the capture's device, then fail on the first picture
// and leave the session on the software encoder. So when Windows lists
// encoders of the adapter that holds the pictures, only those are tried, in
// Windows' order; every hardware encoder is tried when it lists none, cannot
// list them, or the adapter is unknown.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "base/log.h"
#include "encoding/transform.h"

namespace hoplark::host {

// The error is the failure of the listing of every hardware encoder.
std::expected<std::vector<std::unique_ptr<HardwareCandidate>>, HResult> hardware_encoders_to_try(
    TransformSystem& system, const LogSink& log);

}  // namespace hoplark::host
