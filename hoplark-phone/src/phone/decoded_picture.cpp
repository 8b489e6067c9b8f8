#include "phone/decoded_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace hoplark::phone {

namespace {

// Luma at or above this is the pointer's white: the desktop's brightest
// colours stay far below it, and coding noise does not lift them there.
constexpr std::uint8_t kWhiteLuma = 200;
// Fewer bright pixels than this is noise, not a pointer; a bright patch
// wider or taller than this (in 1/1000 of the picture's larger side, with a
// floor) is not the pointer either.
constexpr std::size_t kMinPixels = 6;
constexpr std::uint32_t kMaxSpanPermille = 40;
constexpr std::uint32_t kMinMaxSpan = 40;

std::uint8_t clamp_byte(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

std::vector<std::uint8_t> rgb_of(const DecodedPicture& p) {
  std::vector<std::uint8_t> out(std::size_t{p.width} * p.height * 3);
  std::uint32_t cw = p.chroma_width();
  for (std::uint32_t row = 0; row < p.height; ++row) {
    for (std::uint32_t col = 0; col < p.width; ++col) {
      double y = (p.y[std::size_t{row} * p.width + col] - 16) * (255.0 / 219.0);
      std::size_t c = std::size_t{row / 2} * cw + col / 2;
      double u = (p.u[c] - 128) * (255.0 / 224.0);
      double v = (p.v[c] - 128) * (255.0 / 224.0);
      std::uint8_t* px = &out[(std::size_t{row} * p.width + col) * 3];
      px[0] = clamp_byte(y + 1.5748 * v);
      px[1] = clamp_byte(y - 0.1873 * u - 0.4681 * v);
      px[2] = clamp_byte(y + 1.8556 * u);
    }
  }
  return out;
}

std::optional<PointerSpot> find_pointer(const DecodedPicture& p) {
  std::uint32_t left = p.width, top = p.height, right = 0, bottom = 0;
  std::size_t count = 0;
  for (std::uint32_t row = 0; row < p.height; ++row) {
    const std::uint8_t* line = &p.y[std::size_t{row} * p.width];
    for (std::uint32_t col = 0; col < p.width; ++col) {
      if (line[col] < kWhiteLuma) continue;
      ++count;
      left = std::min(left, col);
      right = std::max(right, col);
      top = std::min(top, row);
      bottom = std::max(bottom, row);
    }
  }
  if (count < kMinPixels) return std::nullopt;
  std::uint32_t max_span = std::max(kMinMaxSpan, std::max(p.width, p.height) * kMaxSpanPermille / 1000);
  if (right - left >= max_span || bottom - top >= max_span) return std::nullopt;
  return PointerSpot{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)};
}

void PointerTrack::see(std::optional<PointerSpot> spot) {
  if (!spot) return;
  if (!first_) {
    first_ = spot;
    return;
  }
  if (std::abs(spot->x - first_->x) > kSlack || std::abs(spot->y - first_->y) > kSlack) moved_to_ = spot;
}

}  // namespace hoplark::phone
