// The Windows H.264 encoder's opener: hardware transforms first, fed the
// capture device's textures where they can take them, then the software one.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "encoding/video_encoder.h"

namespace hoplark::host {

Result<std::unique_ptr<VideoEncoder>> open_video_encoder(CaptureDevice device, const StreamFormat& format,
                                                         EncoderChoice choice, const LogSink& log);

}  // namespace hoplark::host
