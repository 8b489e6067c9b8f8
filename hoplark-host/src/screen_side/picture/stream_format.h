// What a stream's pictures are asked for and made at. The phone asks in its
// hello; the host decides the format from that and the monitor's size.
#pragma once

#include <cstdint>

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

}  // namespace hoplark::host
