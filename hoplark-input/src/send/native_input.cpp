/*
 * Turns input steps into SendInput records, one Appender call per step, appended to a wiping
 * vector in step order. Moves are scaled to the 0..65,535 absolute range, and button numbers
 * become up or down flags, with the primary and secondary swapped when the metrics say so. Lock
 * and Brightness markers give no record. native_input_count must give the same count per step that
 * Appender pushes, because steps_covered uses it to map the records SendInput took back to whole
 * steps.
 */
#include "send/native_input.h"

#include <algorithm>

namespace hoplark::input {

namespace {

// The centre of pixel `at` in the 0..65,535 absolute range across `side`
// pixels: floor((at * 131,072 + 65,536) / (2 * side)), clamped.
std::int32_t absolute_coordinate(std::int32_t at, std::uint32_t side) {
  // Example: at 960 on a 1920-pixel side gives n = 125,894,656 and d = 3840, so q = 32,785, the
  // centre of pixel 960.5 of 1920.
  std::int64_t n = static_cast<std::int64_t>(at) * 131'072 + 65'536;
  // A side of 0 is treated as 1, so the division never divides by zero.
  std::int64_t d = 2 * static_cast<std::int64_t>(std::max<std::uint32_t>(side, 1));
  std::int64_t q = n / d;
  // Integer division truncates toward zero, so a negative n with a remainder is stepped down to
  // the floor. For at = -1 on 1920, -17 becomes -18, which the clamp then raises to 0.
  if (n % d != 0 && n < 0) --q;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(q, 0, 65'535));
}

// Index 1 is the down flag. Button 2 is always middle. Button 1 is right unless swapped. Any other
// number is treated as primary, which is left unless swapped; for example button 0 down with
// swapped gives kMouseRightDown.
std::uint32_t button_flags(std::uint8_t button, bool down, bool swapped) {
  constexpr std::uint32_t kLeft[2] = {kMouseLeftUp, kMouseLeftDown};
  constexpr std::uint32_t kRight[2] = {kMouseRightUp, kMouseRightDown};
  constexpr std::uint32_t kMiddle[2] = {kMouseMiddleUp, kMouseMiddleDown};
  int i = down ? 1 : 0;
  if (button == 2) return kMiddle[i];
  if (button == 1) return swapped ? kLeft[i] : kRight[i];
  return swapped ? kRight[i] : kLeft[i];
}

struct Appender {
  NativeInputs& out;
  const ScreenMetrics& metrics;

  void operator()(const MoveTo& m) {
    out.push_back(NativeInput::of_mouse({absolute_coordinate(m.x, metrics.width),
                                         absolute_coordinate(m.y, metrics.height), 0, kMouseMove | kMouseAbsolute}));
  }
  void operator()(const MouseButton& b) {
    out.push_back(NativeInput::of_mouse({0, 0, 0, button_flags(b.button, b.down, metrics.swapped)}));
  }
  void operator()(const Wheel& w) {
    // Each wheel axis gives a record only when nonzero, so Wheel{0, 0} adds nothing. A negative
    // turn keeps its two's-complement bits in the unsigned field, so -120 becomes 0xFFFFFF88.
    if (w.vertical != 0)
      out.push_back(NativeInput::of_mouse({0, 0, static_cast<std::uint32_t>(w.vertical), kMouseWheel}));
    if (w.horizontal != 0) {
      out.push_back(NativeInput::of_mouse({0, 0, static_cast<std::uint32_t>(w.horizontal), kMouseHorizontalWheel}));
    }
  }
  void operator()(const ScanKey& k) {
    std::uint32_t flags = kKeyScanCode | (k.extended ? kKeyExtended : 0) | (k.down ? 0 : kKeyUp);
    out.push_back(NativeInput::of_keyboard({0, k.scan, flags}));
  }
  void operator()(const VirtualKey& v) { out.push_back(NativeInput::of_keyboard({v.vk, 0, v.down ? 0 : kKeyUp})); }
  void operator()(const TextUnit& t) {
    // The UTF-16 unit goes in the scan field with vk 0, and the Unicode flag marks it as a
    // character.
    out.push_back(NativeInput::of_keyboard({0, t.unit, kKeyUnicode | (t.down ? 0 : kKeyUp)}));
  }
  // Markers are carried out between sends as their own chunks, so here they add no record.
  void operator()(const Lock&) {}
  void operator()(const Brightness&) {}
};

}  // namespace

NativeInputs to_native_inputs(std::span<const InputStep> steps, const ScreenMetrics& metrics) {
  NativeInputs out;
  append_native_inputs(out, steps, metrics);
  return out;
}

void append_native_inputs(NativeInputs& out, std::span<const InputStep> steps, const ScreenMetrics& metrics) {
  // The reserve assumes one record per step; a Wheel with both axes turned can need more.
  out.reserve(out.size() + steps.size());
  Appender append{out, metrics};
  for (const auto& step : steps) std::visit(append, step);
}

std::size_t native_input_count(const InputStep& step) {
  if (auto* w = std::get_if<Wheel>(&step)) return (w->vertical != 0 ? 1 : 0) + (w->horizontal != 0 ? 1 : 0);
  if (std::holds_alternative<Lock>(step) || std::holds_alternative<Brightness>(step)) return 0;
  return 1;
}

// Returns the index of the first step whose records were not all taken. For [TextUnit down,
// TextUnit up, Wheel{120, 120}], the running sums are 1, 2, 4, so taken = 3 returns 2 and taken =
// 4 returns 3. Zero-record steps count as covered while the sum stays within taken.
std::size_t steps_covered(std::span<const InputStep> steps, std::size_t taken) {
  std::size_t sum = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    sum += native_input_count(steps[i]);
    if (sum > taken) return i;
  }
  return steps.size();
}

}  // namespace hoplark::input
