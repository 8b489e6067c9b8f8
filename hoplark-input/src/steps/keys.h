// Key names and chords: the named keys the phone may press, media and
// brightness keys, modifiers pressed in a fixed order around a payload, and
// the masking key that keeps Windows from acting on a lone Win or Alt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "steps/input_step.h"
#include "wire/phone.h"

namespace hoplark::input {

struct ScanCode {
  std::uint16_t scan = 0;
  bool extended = false;
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

struct NamedKey {
  std::string_view name;  // lower-case ASCII
  ScanCode code;
};

// Every key the phone may name, with its set-1 make code on a US keyboard.
// clang-format off
inline constexpr std::array<NamedKey, 78> NAMED_KEYS = {{
    {"a", {0x1E}}, {"b", {0x30}}, {"c", {0x2E}}, {"d", {0x20}}, {"e", {0x12}}, {"f", {0x21}}, {"g", {0x22}},
    {"h", {0x23}}, {"i", {0x17}}, {"j", {0x24}}, {"k", {0x25}}, {"l", {0x26}}, {"m", {0x32}}, {"n", {0x31}},
    {"o", {0x18}}, {"p", {0x19}}, {"q", {0x10}}, {"r", {0x13}}, {"s", {0x1F}}, {"t", {0x14}}, {"u", {0x16}},
    {"v", {0x2F}}, {"w", {0x11}}, {"x", {0x2D}}, {"y", {0x15}}, {"z", {0x2C}},
    {"1", {0x02}}, {"2", {0x03}}, {"3", {0x04}}, {"4", {0x05}}, {"5", {0x06}}, {"6", {0x07}}, {"7", {0x08}},
    {"8", {0x09}}, {"9", {0x0A}}, {"0", {0x0B}},
    {"minus", {0x0C}}, {"equal", {0x0D}}, {"leftbracket", {0x1A}}, {"rightbracket", {0x1B}},
    {"semicolon", {0x27}}, {"quote", {0x28}}, {"grave", {0x29}}, {"backslash", {0x2B}}, {"comma", {0x33}},
    {"period", {0x34}}, {"slash", {0x35}}, {"space", {0x39}},
    {"delete", {0x0E}}, {"backspace", {0x0E}}, {"tab", {0x0F}}, {"return", {0x1C}}, {"enter", {0x1C}},
    {"capslock", {0x3A}}, {"esc", {0x01}}, {"escape", {0x01}},
    {"f1", {0x3B}}, {"f2", {0x3C}}, {"f3", {0x3D}}, {"f4", {0x3E}}, {"f5", {0x3F}}, {"f6", {0x40}},
    {"f7", {0x41}}, {"f8", {0x42}}, {"f9", {0x43}}, {"f10", {0x44}}, {"f11", {0x57}}, {"f12", {0x58}},
    {"home", {0x47, true}}, {"up", {0x48, true}}, {"pageup", {0x49, true}}, {"left", {0x4B, true}},
    {"right", {0x4D, true}}, {"end", {0x4F, true}}, {"down", {0x50, true}}, {"pagedown", {0x51, true}},
    {"forwarddelete", {0x53, true}}, {"win", {0x5B, true}},
}};
// clang-format on

struct MediaKey {
  std::string_view name;  // lower-case ASCII
  std::uint16_t vk = 0;
};

inline constexpr std::array<MediaKey, 6> kMediaKeys = {{
    {"next", 0xB0},
    {"previous", 0xB1},
    {"playpause", 0xB3},
    {"mute", 0xAD},
    {"volumeup", 0xAF},
    {"volumedown", 0xAE},
}};

// A virtual key Windows leaves unassigned: pressed inside a pointer chord
// with Win or Alt so that releasing the modifier opens no menu.
inline constexpr std::uint16_t kMaskingKey = 0xE8;

// Scan codes of the Windows key, left Shift, left Alt and left Ctrl.
inline constexpr ScanCode kWinKey{0x5B, true};
inline constexpr ScanCode kShiftKey{0x2A, false};
inline constexpr ScanCode kAltKey{0x38, false};
inline constexpr ScanCode kCtrlKey{0x1D, false};

// At most the four modifier keys, in their press order.
struct ModifierKeys {
  std::array<ScanCode, 4> keys{};
  std::size_t count = 0;
  const ScanCode* begin() const { return keys.data(); }
  const ScanCode* end() const { return keys.data() + count; }
  std::size_t size() const { return count; }
};

// The row whose name equals `name`, ASCII letters compared without case; no
// trimming, other bytes compare exactly.
std::optional<ScanCode> lookup_key_name(std::string_view name);

// The steps of one named key pressed with modifiers, or "unknown key {}".
// Win+L (Cmd with the letter l, Fn aside) is the Lock marker alone.
std::expected<Steps, std::string> key_steps(std::string_view name, const wire::Mods& mods);

// `payload` wrapped in the modifier keys: pressed Win, Shift, Alt, Ctrl and
// released in reverse. With `masked`, a chord holding Cmd or Alt also taps
// the masking key after the payload.
Steps chord_steps(const wire::Mods& mods, std::span<const InputStep> payload, bool masked);
// The same, appended to `out`.
void append_chord_steps(Steps& out, const wire::Mods& mods, std::span<const InputStep> payload, bool masked);

// `mods` less the modifiers whose key is the key being pressed; Fn is kept.
wire::Mods mods_without_key(const wire::Mods& mods, std::uint16_t scan, bool extended);

// The modifier keys of `mods` in press order; Fn adds none.
ModifierKeys modifier_scan_codes(const wire::Mods& mods);

// The steps of one media or brightness key, or "unknown media key {}".
std::expected<Steps, std::string> media_key_steps(std::string_view name);

// Empties `buttons` into one up step each, in list order.
Steps button_release_steps(std::vector<std::uint8_t>& buttons);

}  // namespace hoplark::input
