#include "text/coverage.h"

#include <algorithm>
#include <cmath>

#include "draw/color.h"

namespace hoplark::look {

namespace {

// How far a flattened curve may stray from the true one, in pixels.
constexpr float kTolerance = 0.05f;
constexpr int kMaxPieces = 64;

int pieces_for(float deviation, float factor) {
  const float n = std::ceil(std::sqrt(deviation * factor / kTolerance));
  if (!(n >= 1)) return 1;
  return std::min(static_cast<int>(n), kMaxPieces);
}

}  // namespace

CoverageRaster::CoverageRaster(int width, int height)
    : width_(width),
      height_(height),
      // One cell beyond the last pixel takes the right-hand share of the last
      // column's edges.
      area_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) + 1, 0.0f) {}

void CoverageRaster::add(long long row, long long column, float value) {
  const long long index = row * width_ + column;
  if (index >= 0 && static_cast<std::size_t>(index) < area_.size()) area_[static_cast<std::size_t>(index)] += value;
}

void CoverageRaster::line(float x0, float y0, float x1, float y1) {
  if (y0 == y1) return;
  // Edges going down add area, edges going up remove it.
  float direction = 1;
  if (y0 > y1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
    direction = -1;
  }
  const float dxdy = (x1 - x0) / (y1 - y0);
  float x = x0;
  if (y0 < 0) x -= y0 * dxdy;
  const long long first_row = std::max(0LL, static_cast<long long>(std::floor(y0)));
  const long long end_row = std::min(static_cast<long long>(height_), static_cast<long long>(std::ceil(y1)));
  for (long long row = first_row; row < end_row; ++row) {
    // The part of the edge inside this row: its height and where it enters
    // and leaves.
    const float dy = std::min(static_cast<float>(row + 1), y1) - std::max(static_cast<float>(row), y0);
    const float x_next = x + dxdy * dy;
    const float d = dy * direction;
    const float left = std::min(x, x_next), right = std::max(x, x_next);
    const float left_floor = std::floor(left);
    const auto left_cell = static_cast<long long>(left_floor);
    const auto right_cell = static_cast<long long>(std::ceil(right));
    if (right_cell <= left_cell + 1) {
      // Within one cell: its share left of the edge's middle covers this
      // pixel, the rest spills into the next one.
      const float middle = 0.5f * (x + x_next) - left_floor;
      add(row, left_cell, d * (1 - middle));
      add(row, left_cell + 1, d * middle);
    } else {
      // Across several cells: a triangle in the first, trapezoids of equal
      // share in between, and the remainder around the last.
      const float slope = 1 / (right - left);
      const float left_part = left - left_floor;
      const float first = 0.5f * slope * (1 - left_part) * (1 - left_part);
      const float right_part = right - std::ceil(right) + 1;
      const float last = 0.5f * slope * right_part * right_part;
      add(row, left_cell, d * first);
      if (right_cell == left_cell + 2) {
        add(row, left_cell + 1, d * (1 - first - last));
      } else {
        const float second = slope * (1.5f - left_part);
        add(row, left_cell + 1, d * (second - first));
        for (long long c = left_cell + 2; c < right_cell - 1; ++c) add(row, c, d * slope);
        const float before_last = second + static_cast<float>(right_cell - left_cell - 3) * slope;
        add(row, right_cell - 1, d * (1 - before_last - last));
      }
      add(row, right_cell, d * last);
    }
    x = x_next;
  }
}

void CoverageRaster::quad(float x0, float y0, float x1, float y1, float x2, float y2) {
  const float deviation = std::hypot(x0 - 2 * x1 + x2, y0 - 2 * y1 + y2);
  const int n = pieces_for(deviation, 0.25f);
  float px = x0, py = y0;
  for (int i = 1; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n), u = 1 - t;
    const float qx = u * u * x0 + 2 * u * t * x1 + t * t * x2;
    const float qy = u * u * y0 + 2 * u * t * y1 + t * t * y2;
    line(px, py, qx, qy);
    px = qx;
    py = qy;
  }
}

void CoverageRaster::cubic(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3) {
  const float deviation =
      std::max(std::hypot(x0 - 2 * x1 + x2, y0 - 2 * y1 + y2), std::hypot(x1 - 2 * x2 + x3, y1 - 2 * y2 + y3));
  const int n = pieces_for(deviation, 0.75f);
  float px = x0, py = y0;
  for (int i = 1; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n), u = 1 - t;
    const float qx = u * u * u * x0 + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x3;
    const float qy = u * u * u * y0 + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y3;
    line(px, py, qx, qy);
    px = qx;
    py = qy;
  }
}

std::vector<std::uint8_t> CoverageRaster::coverage() const {
  const std::size_t count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  std::vector<std::uint8_t> bytes(count);
  float sum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    sum += area_[i];
    bytes[i] = static_cast<std::uint8_t>(std::clamp(round_to_i32(std::min(std::abs(sum), 1.0f) * 255.0f), 0, 255));
  }
  return bytes;
}

}  // namespace hoplark::look
