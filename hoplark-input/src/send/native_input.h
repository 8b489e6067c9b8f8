// The records SendInput takes, as plain portable structs: the Windows sink
// widens each one to an INPUT (time stamp 0, no extra data), one to one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "steps/input_step.h"
#include "wire/lines.h"

namespace hoplark::input {

// The MOUSEEVENTF_ and KEYEVENTF_ flags the records use.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHorizontalWheel = 0x1000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScanCode = 0x0008;

struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t data = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

struct KeyboardInput {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// `tag` 0 is a mouse record (only `mouse` used), 1 a keyboard record (only
// `keyboard` used); the unused half stays zero.
struct NativeInput {
  static constexpr std::uint16_t kMouse = 0;
  static constexpr std::uint16_t kKeyboard = 1;

  std::uint16_t tag = kMouse;
  MouseInput mouse;
  KeyboardInput keyboard;

  static NativeInput of_mouse(MouseInput m) { return {kMouse, m, {}}; }
  static NativeInput of_keyboard(KeyboardInput k) { return {kKeyboard, {}, k}; }
  friend bool operator==(const NativeInput&, const NativeInput&) = default;
};

// Records of typed text carry its characters, so their storage is wiped.
using NativeInputs = wire::WipingVector<NativeInput>;

// The primary screen in pixels (each side at least 1) and whether the user
// swapped the primary and secondary mouse buttons.
struct ScreenMetrics {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool swapped = false;
  friend bool operator==(const ScreenMetrics&, const ScreenMetrics&) = default;
};

// One record a step, in order; a wheel gives one per turned wheel, markers none.
NativeInputs to_native_inputs(std::span<const InputStep> steps, const ScreenMetrics& metrics);
void append_native_inputs(NativeInputs& out, std::span<const InputStep> steps, const ScreenMetrics& metrics);

// How many records to_native_inputs makes of one step.
std::size_t native_input_count(const InputStep& step);

// How many leading steps went out whole when SendInput took `taken` records
// of to_native_inputs(steps).
std::size_t steps_covered(std::span<const InputStep> steps, std::size_t taken);

}  // namespace hoplark::input
