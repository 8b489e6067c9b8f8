/*
 * Copies the monitor's rectangle and DPI and the format's picture size into one ScreenGeometry.
 */
#include "picture/screen_geometry.h"

namespace hoplark::host {

ScreenGeometry geometry_of(const MonitorRect& monitor, const StreamFormat& format) {
  return {monitor.left, monitor.top, monitor.width, monitor.height, monitor.dpi, format.width, format.height};
}

}  // namespace hoplark::host
