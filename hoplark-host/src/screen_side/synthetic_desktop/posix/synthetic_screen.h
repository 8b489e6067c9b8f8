// The Linux stand-in for the PC's screen: a BGRA desktop of a chosen size
// whose content moves (bands of stripes scroll, a square bounces) so that an
// encoder has real work, and a pointer that the input side places. It is
// drawn on the CPU, one picture for each 1/60 s of the time it is given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "compose/pointer.h"

namespace hoplark::host {

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

class SyntheticScreen {
 public:
  static constexpr std::chrono::nanoseconds kTick{16'666'667};

  // A screen of width x height (each at least 2) with the pointer at a fixed
  // spot a little left of and above the middle.
  SyntheticScreen(std::uint32_t width, std::uint32_t height);
  static std::shared_ptr<SyntheticScreen> make(std::uint32_t width = 1920, std::uint32_t height = 1080) {
    return std::make_shared<SyntheticScreen>(width, height);
  }

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Where the pointer's top-left corner is; from any thread.
  void move_pointer(ScreenPoint at);
  ScreenPoint pointer() const;
  // Presses or releases a pointer button (0 left, 1 right, 2 middle); from
  // any thread. The pressed ones, one bit each.
  void set_button(std::uint8_t button, bool down);
  std::uint8_t buttons() const { return buttons_.load(std::memory_order_relaxed); }
  // The pointer's picture: a white arrow with a black edge.
  const PointerImage& pointer_image() const { return pointer_image_; }

  // Draws the desktop as it looks at the given tick (without the pointer);
  // the target is width() x height().
  void draw(BgraView target, std::uint64_t tick) const;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::atomic<std::uint64_t> pointer_;
  std::atomic<std::uint8_t> buttons_{0};
  PointerImage pointer_image_;
  // One row of each band, long enough to start anywhere within one period.
  std::vector<std::vector<std::uint8_t>> bands_;
};

}  // namespace hoplark::host
