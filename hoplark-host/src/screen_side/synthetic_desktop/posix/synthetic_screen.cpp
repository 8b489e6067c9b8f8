/*
 * Draws a moving BGRA test desktop on the CPU and keeps a pointer position and button mask that
 * other threads set. The constructor builds one striped row for each 64-line band, a width plus
 * one period long, so draw() only copies each line from its band's row at a shift that depends on
 * the tick, then paints a bouncing square over it. The pointer is packed into one 64-bit atomic,
 * so a reader always gets x and y from the same store.
 */
#include "synthetic_desktop/posix/synthetic_screen.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace hoplark::host {

namespace {

constexpr std::uint32_t kBandHeight = 64;
constexpr std::uint32_t kStripePeriod = 128;
constexpr std::uint32_t kBoxSide = 120;
constexpr std::uint32_t kArrowSide = 32;

// Muted colours (blue, green, red), so the white pointer stands out.
constexpr std::array<std::array<std::uint8_t, 3>, 6> kPalette = {
    {{140, 60, 40}, {50, 110, 60}, {40, 70, 140}, {120, 120, 50}, {90, 40, 110}, {60, 100, 120}}};

// x goes in the high 32 bits and y in the low; going through uint32 keeps negative coordinates as
// bit patterns, which pointer() casts back.
std::uint64_t pack(ScreenPoint p) {
  return (std::uint64_t{static_cast<std::uint32_t>(p.x)} << 32) | static_cast<std::uint32_t>(p.y);
}

// A monochrome arrow as desktop duplication describes one: the AND mask's
// rows, then the XOR mask's. Inside the arrow AND is clear; its edge is
// black (XOR clear), its inside white (XOR set).
PointerImage arrow() {
  // Bytes per mask row: 32 pixels at one bit each make 4.
  constexpr std::uint32_t pitch = kArrowSide / 8;
  // The 32 AND rows followed by the 32 XOR rows, 256 bytes, all starting clear.
  std::vector<std::uint8_t> shape(std::size_t{pitch} * kArrowSide * 2, 0);
  for (std::uint32_t r = 0; r < kArrowSide; ++r) {
    for (std::uint32_t c = 0; c < kArrowSide; ++c) {
      // Rows 0 to 23, out to two thirds of the row; row 15 covers columns 0 to 10.
      bool inside = r < 24 && c <= r * 2 / 3;
      bool edge = inside && (c == 0 || c == r * 2 / 3 || r == 23);
      // Most significant bit first: column 9 is 0x40 in byte 1.
      std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (c % 8));
      if (!inside) shape[r * pitch + c / 8] |= bit;
      // XOR rows start 32 rows into the buffer, after the AND mask.
      if (inside && !edge) shape[(r + kArrowSide) * pitch + c / 8] |= bit;
    }
  }
  return convert_pointer_shape(PointerShapeKind::Monochrome, kArrowSide, kArrowSide, pitch, shape);
}

}  // namespace

// At 1920 x 1080 the pointer starts at (860, 480); the min keeps tiny screens from wrapping below
// zero, so width 2 gives x 0.
SyntheticScreen::SyntheticScreen(std::uint32_t width, std::uint32_t height)
    : width_(std::max<std::uint32_t>(width, 2)),
      height_(std::max<std::uint32_t>(height, 2)),
      pointer_(pack({static_cast<std::int32_t>(width_ / 2 - std::min(width_ / 2, 100u)),
                     static_cast<std::int32_t>(height_ / 2 - std::min(height_ / 2, 60u))})),
      pointer_image_(arrow()) {
  // Rounded up: 1080 lines make 17 bands, the last one partly used.
  std::uint32_t bands = (height_ + kBandHeight - 1) / kBandHeight;
  for (std::uint32_t b = 0; b < bands; ++b) {
    // One period extra, so a shift of up to 127 pixels still leaves a full width to copy.
    std::vector<std::uint8_t> row(std::size_t{width_ + kStripePeriod} * 4);
    for (std::uint32_t x = 0; x < width_ + kStripePeriod; ++x) {
      // Two colours a period, with a soft ramp between them.
      std::uint32_t phase = x % kStripePeriod;
      const auto& a = kPalette[b % kPalette.size()];
      const auto& c = kPalette[(b + 3) % kPalette.size()];
      // mix goes 0, 2, ... 126 over the first half, reaches 128 (pure second colour) at phase 64,
      // then falls back to 2.
      std::uint32_t mix = phase < kStripePeriod / 2 ? phase * 2 : (kStripePeriod - phase) * 2;
      for (int ch = 0; ch < 3; ++ch) {
        // A weighted average over 128: mix 0 gives the first colour, mix 128 the second.
        row[x * 4 + ch] = static_cast<std::uint8_t>((a[ch] * (kStripePeriod - mix) + c[ch] * mix) / kStripePeriod);
      }
      row[x * 4 + 3] = 255;
    }
    bands_.push_back(std::move(row));
  }
}

void SyntheticScreen::move_pointer(ScreenPoint at) {
  // Relaxed order is enough because x and y travel in a single value.
  pointer_.store(pack(at), std::memory_order_relaxed);
}

ScreenPoint SyntheticScreen::pointer() const {
  auto v = pointer_.load(std::memory_order_relaxed);
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32)),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(v))};
}

void SyntheticScreen::set_button(std::uint8_t button, bool down) {
  // The mask has eight bits, so higher buttons are ignored.
  if (button > 7) return;
  auto bit = static_cast<std::uint8_t>(1u << button);
  if (down) {
    buttons_.fetch_or(bit, std::memory_order_relaxed);
  } else {
    buttons_.fetch_and(static_cast<std::uint8_t>(~bit), std::memory_order_relaxed);
  }
}

void SyntheticScreen::draw(BgraView target, std::uint64_t tick) const {
  std::size_t row_bytes = std::size_t{width_} * 4;
  for (std::uint32_t y = 0; y < height_ && y < target.height; ++y) {
    std::uint32_t band = y / kBandHeight;
    // Each band scrolls at its own speed, every other one the other way.
    std::uint64_t speed = 1 + band % 4;
    // At tick 100, band 2 runs at speed 3: 300 % 128 = 44.
    std::uint64_t shift = (tick * speed) % kStripePeriod;
    // Odd bands mirror the shift, so 44 becomes 83 and the stripes run the other way.
    if (band % 2 == 1) shift = kStripePeriod - 1 - shift;
    std::memcpy(target.data + y * target.stride, bands_[band].data() + shift * 4, row_bytes);
  }
  // A square bouncing between the edges.
  std::uint32_t side = std::min({kBoxSide, width_, height_});
  // How far the square can travel on each axis; zero when the screen is no larger than it.
  std::uint64_t span_x = width_ - side, span_y = height_ - side;
  auto bounce = [](std::uint64_t t, std::uint64_t span) {
    // A zero span keeps the square at 0 and avoids a modulo by zero.
    if (span == 0) return std::uint64_t{0};
    std::uint64_t p = t % (2 * span);
    // A triangle wave: with span 1800 and t 2000, p is 2000, which is past the span, so the square
    // is at 3600 - 2000 = 1600 on its way back.
    return p < span ? p : 2 * span - p;
  };
  // Different speeds on each axis keep the square off a fixed diagonal.
  std::uint64_t bx = bounce(tick * 7, span_x), by = bounce(tick * 5, span_y);
  for (std::uint64_t y = by; y < by + side && y < target.height; ++y) {
    std::uint8_t* row = target.data + y * target.stride;
    for (std::uint64_t x = bx; x < bx + side; ++x) {
      // Blue rises across the square and green falls down it; alpha keeps the 255 left by the band
      // copy.
      row[x * 4] = static_cast<std::uint8_t>(30 + (x - bx));
      row[x * 4 + 1] = static_cast<std::uint8_t>(150 - (y - by));
      row[x * 4 + 2] = 90;
    }
  }
}

}  // namespace hoplark::host
