// The tray icon's picture, drawn by the program itself at any size: a small
// tree (a trunk and seven leaves) in black on a light taskbar or white on a
// dark one, with a blue dot in the lower right corner while a phone is
// connected. The shapes are outlines in design units, rasterised with 4 x 4
// samples a pixel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace hoplark::host {

struct DesignPoint {
  double x = 0, y = 0;
  friend bool operator==(const DesignPoint&, const DesignPoint&) = default;
};

struct OutlinePolygon {
  std::vector<DesignPoint> points;
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
};

// The trunk first (74 points), then the seven leaves (32 points each); made
// once per process and read-only afterwards.
std::span<const OutlinePolygon> tray_icon_outline();

// One leaf from the crown to the tip, bent by `bend` and `width` design units.
std::vector<DesignPoint> leaf_outline(double tip_x, double tip_y, double bend, double width);

// n x n pixels (n = size held to 1..256), RGBA row by row from the top, alpha
// not premultiplied.
std::vector<std::uint8_t> render_tray_icon(std::uint32_t size, bool light, bool connected);

// The icon's tip text.
std::string tray_tip(bool connected);

}  // namespace hoplark::host
