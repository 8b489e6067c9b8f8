// Where pictures lie on the desktop: the captured monitor, and how a picture
// of it maps back onto it, which the input needs to turn phone points into
// desktop pixels.
#pragma once

#include <cstdint>

#include "picture/stream_format.h"

namespace hoplark::host {

// The captured monitor's rectangle on the desktop and its DPI.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dpi = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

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

}  // namespace hoplark::host
