// A glyph coverage rasteriser of the signed-area accumulation kind: lines and
// curves add their signed area to a float buffer, and a pixel's coverage is
// the running sum of that buffer in row-major order, its magnitude capped at
// 1. The caller keeps every point at least one pixel inside the buffer.
#pragma once

#include <cstdint>
#include <vector>

namespace hoplark::look {

class CoverageRaster {
 public:
  CoverageRaster(int width, int height);

  void line(float x0, float y0, float x1, float y1);
  void quad(float x0, float y0, float x1, float y1, float x2, float y2);
  void cubic(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3);

  // width × height bytes: min(|running sum|, 1) × 255, rounded.
  std::vector<std::uint8_t> coverage() const;

 private:
  void add(long long row, long long column, float value);

  int width_, height_;
  std::vector<float> area_;
};

}  // namespace hoplark::look
