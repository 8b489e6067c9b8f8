// The steps of synthetic input that the input thread produces and the input
// sink plays, and the identity of whatever a down step holds until its up.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <variant>

#include "wire/lines.h"

namespace hoplark::input {

// Puts the pointer at an absolute position in desktop pixels of the primary
// screen (0,0 is its top-left corner).
struct MoveTo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const MoveTo&, const MoveTo&) = default;
};

// 0 primary (left), 1 secondary (right), 2 middle: the phone's button numbers.
struct MouseButton {
  std::uint8_t button = 0;
  bool down = false;
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};

// Wheel turns in the system's units (120 a notch); either may be 0.
struct Wheel {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};

// A key by its PC/AT set-1 make code; `extended` is the E0 prefix.
struct ScanKey {
  bool extended = false;
  bool down = false;
  std::uint16_t scan = 0;
  friend bool operator==(const ScanKey&, const ScanKey&) = default;
};

// A key by Windows virtual-key code (media keys, the masking key).
struct VirtualKey {
  bool down = false;
  std::uint16_t vk = 0;
  friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
};

// One UTF-16 code unit as a Unicode key event.
struct TextUnit {
  bool down = false;
  std::uint16_t unit = 0;
  friend bool operator==(const TextUnit&, const TextUnit&) = default;
};

// Marker: lock the workstation at this point of the batch.
struct Lock {
  friend bool operator==(const Lock&, const Lock&) = default;
};

// Marker: one brightness step up or down at this point of the batch.
struct Brightness {
  bool up = false;
  friend bool operator==(const Brightness&, const Brightness&) = default;
};

// The alternatives' indices are the step kinds 0 to 7.
using InputStep = std::variant<MoveTo, MouseButton, Wheel, ScanKey, VirtualKey, TextUnit, Lock, Brightness>;

// A batch of steps. Typed text and passwords travel as steps, so the storage
// is wiped when it is released.
using Steps = wire::WipingVector<InputStep>;

inline std::uint8_t step_kind(const InputStep& step) {
  return static_cast<std::uint8_t>(step.index());
}

// What a down step holds until its up step. Built only by held_key_of, so
// that two keys match exactly when they are equal: the button in `detail`
// for class 0; the extended flag in `detail` and the scan code for class 1;
// the virtual key or unit for classes 2 and 3.
struct HeldKey {
  std::uint8_t klass = 0;  // 0 button, 1 scan key, 2 virtual key, 3 text unit
  std::uint8_t detail = 0;
  std::uint16_t code = 0;
  friend bool operator==(const HeldKey&, const HeldKey&) = default;
};

struct Holding {
  HeldKey key;
  bool down = false;
};

// The key a button, scan-key, virtual-key or text-unit step presses or
// releases; none for moves, wheels and markers.
std::optional<Holding> held_key_of(const InputStep& step);

// The step that releases `key`.
InputStep up_step(const HeldKey& key);

// "ScanKey(0x1e down)" and the like, for test failure messages only: a
// step of typed text names its character, so no log may print one.
void PrintTo(const InputStep& step, std::ostream* os);

}  // namespace hoplark::input
