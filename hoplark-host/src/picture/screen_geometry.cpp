/*
 * Turns a Windows monitor rectangle into the captured monitor and pairs it with the stream's
 * picture size; differences are taken in 64 bits, so opposite extreme coordinates cannot overflow.
 */
#include "picture/screen_geometry.h"

#include <fmt/format.h>

namespace hoplark::host {

std::string desktop_rect_text(const DesktopRect& rect) {
  std::int64_t width = std::int64_t{rect.right} - rect.left;
  std::int64_t height = std::int64_t{rect.bottom} - rect.top;
  return fmt::format("{},{} to {},{} ({}x{})", rect.left, rect.top, rect.right, rect.bottom, width, height);
}

MonitorRect monitor_of(const DesktopRect& rect, std::uint32_t dpi) {
  auto side = [](std::int32_t from, std::int32_t to) {
    std::int64_t d = std::int64_t{to} - from;
    // A reversed or empty side, for example left 100 and right 40, gives 0 instead of wrapping to
    // a huge unsigned width.
    return d > 0 ? static_cast<std::uint32_t>(d) : 0u;
  };
  return {rect.left, rect.top, side(rect.left, rect.right), side(rect.top, rect.bottom), dpi};
}

ScreenGeometry geometry_of(const MonitorRect& monitor, const StreamFormat& format) {
  return {monitor, format.width, format.height};
}

}  // namespace hoplark::host
