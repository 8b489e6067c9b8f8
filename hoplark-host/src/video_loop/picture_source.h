// What the video loop is handed: a capture and its encoder, both already
// opened at one stream format, made together as one screen source, with the
// rule that chose that format.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "capture/desktop_capture.h"
#include "encoding/video_encoder.h"

namespace hoplark::host {

// The picture settings of a stream, from the hello's clamped values.
struct VideoSettings {
  std::uint32_t width = 0;    // the asked picture width
  std::uint32_t fps = 0;      // frames per second
  std::uint32_t bitrate = 0;  // bits per second
  friend bool operator==(const VideoSettings&, const VideoSettings&) = default;
};

// What a stream's pictures are made at and its "stream" event announces: the
// capture's output size, and the frame rate and bit rate the encoder runs at.
struct StreamFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

// The format for pictures of a monitor. The loop holds on to the rule the
// source was opened by, so that a capture that comes back on a monitor of
// another size is reopened by the same decision.
using FormatRule = std::function<StreamFormat(const MonitorRect&)>;

// Where the picture lies on the desktop, for mapping phone points to pixels.
struct ScreenGeometry {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dpi = 0;
  std::uint32_t picture_width = 0;
  std::uint32_t picture_height = 0;
  friend bool operator==(const ScreenGeometry&, const ScreenGeometry&) = default;
};

// Pictures of `format` taken of `monitor`, as they lie on the desktop.
ScreenGeometry geometry_of(const MonitorRect& monitor, const StreamFormat& format);

// A capture whose output size is set and an encoder opened at `format`,
// made together and handed whole to the loop.
struct ScreenSource {
  std::unique_ptr<DesktopCapture> capture;
  std::unique_ptr<VideoEncoder> encoder;
  StreamFormat format;
  FormatRule format_for;
};

}  // namespace hoplark::host
