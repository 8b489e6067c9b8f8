// Where pictures lie on the desktop, in one vocabulary: a rectangle as
// Windows reports a monitor's (DesktopRect), the captured monitor with its
// DPI (MonitorRect), and that monitor with the size of the pictures taken of
// it (ScreenGeometry), which the input needs to turn phone points into
// desktop pixels.
#pragma once

#include <cstdint>
#include <string>

#include "picture/stream_format.h"

namespace hoplark::host {

// A monitor's desktop rectangle as Windows reports it; right and bottom are
// exclusive.
struct DesktopRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};
// "{left},{top} to {right},{bottom} ({width}x{height})".
std::string desktop_rect_text(const DesktopRect& rect);

// The captured monitor: its origin and size on the desktop, and its DPI.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t dpi = 0;
  friend bool operator==(const MonitorRect&, const MonitorRect&) = default;
};

// The captured monitor from its rectangle; a side that is not positive is 0.
MonitorRect monitor_of(const DesktopRect& rect, std::uint32_t dpi);

// The captured monitor and the size of the pictures taken of it.
struct ScreenGeometry : MonitorRect {
  std::uint32_t picture_width = 0;
  std::uint32_t picture_height = 0;
  friend bool operator==(const ScreenGeometry&, const ScreenGeometry&) = default;
};

// Pictures of `format` taken of `monitor`, as they lie on the desktop.
ScreenGeometry geometry_of(const MonitorRect& monitor, const StreamFormat& format);

}  // namespace hoplark::host
