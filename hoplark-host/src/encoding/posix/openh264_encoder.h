// The Linux stand-in for Windows' H.264 encoders: OpenH264 in software, low
// latency (no B pictures, one reference), constant bit rate at the asked
// rate, key frames only on request, fed the stand-in capture's NV12 pictures
// from memory.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "encoding/video_encoder.h"

namespace hoplark::host {

inline constexpr std::string_view kOpenH264Name = "OpenH264 (the Linux stand-in encoder)";

// Makes the encoder and opens it at the format.
Result<std::unique_ptr<VideoEncoder>> open_video_encoder(const StreamFormat& format, const LogSink& log);

}  // namespace hoplark::host
