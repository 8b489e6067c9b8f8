// The desktop's rectangles: a monitor's as Windows reports it, the captured
// monitor made from it, and the pictures' place on it.
#include "picture/screen_geometry.h"

#include <gtest/gtest.h>

#include <limits>

namespace hoplark::host {
namespace {

TEST(ScreenGeometryTest, DesktopRectText) {
  EXPECT_EQ(desktop_rect_text({0, 0, 1920, 1080}), "0,0 to 1920,1080 (1920x1080)");
  EXPECT_EQ(desktop_rect_text({-1280, -200, 0, 824}), "-1280,-200 to 0,824 (1280x1024)");
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(desktop_rect_text({kMin, kMax, kMax, kMin}),
            "-2147483648,2147483647 to 2147483647,-2147483648 (4294967295x-4294967295)");
}

TEST(ScreenGeometryTest, TheMonitorAndItsPictures) {
  EXPECT_EQ(monitor_of({-1920, 0, 0, 1080}, 120), (MonitorRect{-1920, 0, 1920, 1080, 120}));
  EXPECT_EQ(monitor_of({10, 10, 5, 10}, 96), (MonitorRect{10, 10, 0, 0, 96}));
  StreamFormat format;
  format.width = 960;
  format.height = 540;
  EXPECT_EQ(geometry_of({-1920, 0, 1920, 1080, 120}, format), (ScreenGeometry{-1920, 0, 1920, 1080, 120, 960, 540}));
}

}  // namespace
}  // namespace hoplark::host
