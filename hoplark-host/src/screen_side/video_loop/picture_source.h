// What the video loop is handed: a capture and its encoder, both already
// opened at one stream format, made together as one screen source, with the
// rule that chose that format.
#pragma once

#include <functional>
#include <memory>

#include "capture/desktop_capture.h"
#include "encoding/video_encoder.h"
#include "picture/screen_geometry.h"
#include "picture/stream_format.h"

namespace hoplark::host {

// The format for pictures of a monitor. The loop holds on to the rule the
// source was opened by, so that a capture that comes back on a monitor of
// another size is reopened by the same decision.
using FormatRule = std::function<StreamFormat(const MonitorRect&)>;

// A capture whose output size is set and an encoder opened at `format`,
// made together and handed whole to the loop.
struct ScreenSource {
  std::unique_ptr<DesktopCapture> capture;
  std::unique_ptr<VideoEncoder> encoder;
  StreamFormat format;
  FormatRule format_for;
};

}  // namespace hoplark::host
