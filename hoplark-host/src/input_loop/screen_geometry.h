// Where the picture lies on the desktop: the video thread hands it to the
// input thread so that phone points become screen pixels.
#pragma once

#include <cstdint>

namespace hoplark::host {

struct ScreenGeometry {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dpi = 96;
  std::uint32_t picture_width = 0;
  std::uint32_t picture_height = 0;
  friend bool operator==(const ScreenGeometry&, const ScreenGeometry&) = default;
};

}  // namespace hoplark::host
