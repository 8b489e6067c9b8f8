// Phone messages to input steps: points in picture pixels become desktop
// pixels, wheel deltas become wheel units with their fractions carried, and
// text becomes US keys or Unicode units. Pure computation on the input
// loop's state; nothing here sends, waits or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "picture/screen_geometry.h"
#include "steps/input_step.h"
#include "wire/phone.h"

namespace hoplark::host {

// How typed text must reach the PC: US keys by scan code (with caps lock
// on, or not) on the sign-in desktop with the US layout, else UTF-16 units.
enum class TypingMode { Unicode, UsKeys, UsKeysCapsLock };

// A desktop point, with the fractions that relative moves leave.
struct DesktopPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const DesktopPoint&, const DesktopPoint&) = default;
};

// The system pointer position as Windows reports it.
struct CursorPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const CursorPoint&, const CursorPoint&) = default;
};

// The fields of the input loop that the mapping reads and changes.
struct MappingState {
  // Where this loop last put the pointer; none until the first move.
  std::optional<DesktopPoint> pointer;
  // Pressed by a Down and not yet released, each once.
  std::vector<std::uint8_t> held_buttons;
  // Wheel fractions carried to the next scroll: vertical, horizontal.
  double scroll_carry_vertical = 0;
  double scroll_carry_horizontal = 0;
  ScreenGeometry geometry;
  TypingMode typing_mode = TypingMode::Unicode;
};

// What one phone message asks for.
struct MessageSteps {
  struct Refused {
    std::string text;  // "unknown key {}" or "unknown media key {}"
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  // Nothing the loop acts on; input that is carried by name lands here too.
  struct NotInput {
    friend bool operator==(const NotInput&, const NotInput&) = default;
  };
  std::variant<input::Steps, Refused, NotInput> value;

  const input::Steps* steps() const { return std::get_if<input::Steps>(&value); }
};

// `cursor` is the system pointer position read just before, when readable.
MessageSteps steps_for_message(MappingState& state, const wire::PhoneMsg& msg, std::optional<CursorPoint> cursor);

// The point clamped to the monitor's pixels.
DesktopPoint point_to_desktop(const MappingState& state, double x, double y);
DesktopPoint picture_to_desktop(const MappingState& state, double x, double y);
// The pointer in picture coordinates for the phone: the cursor when known,
// else where this loop put it, else the monitor's top-left corner.
wire::Point pointer_to_picture(const MappingState& state, std::optional<CursorPoint> cursor);

// The MoveTo of a desktop point: floored, saturated to 32 bits, NaN as 0.
input::MoveTo move_to_of(DesktopPoint point);

input::Steps text_to_steps(std::string_view text, TypingMode mode);

struct UsKey {
  std::string_view name;
  bool shift = false;
  friend bool operator==(const UsKey&, const UsKey&) = default;
};
// The key of `ch` on the US layout; none beyond printable ASCII.
std::optional<UsKey> us_key_for_char(char32_t ch);

// Wheel units a scroll message may turn on either axis, before the carry.
inline constexpr double kScrollLimit = 4000;

}  // namespace hoplark::host
