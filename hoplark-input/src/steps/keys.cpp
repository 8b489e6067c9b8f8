/*
 * Builds step batches for named keys, modifier chords and media keys. key_steps looks up the key
 * name; Cmd (with at most Fn besides) and L becomes a Lock marker, and any other key becomes a tap
 * wrapped in modifier presses by append_chord_steps. Modifiers are pressed in kModifierKeys order
 * and released in reverse. mods_without_key drops a modifier whose own key is the one tapped, so
 * that key is not pressed twice.
 */
#include "steps/keys.h"

#include <fmt/format.h>

#include "base/text.h"

namespace hoplark::input {

namespace {

using wire::Modifier;

// The four modifiers with a key, in press order.
constexpr std::array<std::pair<Modifier, ScanCode>, 4> kModifierKeys = {{
    {Modifier::Cmd, kWinKey},
    {Modifier::Shift, kShiftKey},
    {Modifier::Alt, kAltKey},
    {Modifier::Ctrl, kCtrlKey},
}};

// True only when Cmd is present and every other modifier is Fn; an empty set gives false.
bool only_cmd_besides_fn(const wire::Mods& mods) {
  bool cmd = false;
  for (auto m : mods) {
    if (m == Modifier::Cmd) {
      cmd = true;
    } else if (m != Modifier::Fn) {
      return false;
    }
  }
  return cmd;
}

}  // namespace

// Linear, ASCII case-insensitive scan of NAMED_KEYS; the first matching row wins.
std::optional<ScanCode> lookup_key_name(std::string_view name) {
  for (const auto& row : NAMED_KEYS) {
    if (equals_ignoring_ascii_case(row.name, name)) return row.code;
  }
  return std::nullopt;
}

std::expected<Steps, std::string> key_steps(std::string_view name, const wire::Mods& mods) {
  auto code = lookup_key_name(name);
  if (!code) return std::unexpected(fmt::format("unknown key {}", name));
  // The lookup runs first, so "l" must be in NAMED_KEYS for the Lock case to be reached. Cmd+Fn+L
  // also locks.
  if (only_cmd_besides_fn(mods) && equals_ignoring_ascii_case(name, "l")) return Steps{Lock{}};
  std::array<InputStep, 2> tap = {ScanKey{code->extended, true, code->scan},
                                  ScanKey{code->extended, false, code->scan}};
  // Example: tapping kShiftKey's own key with Shift and Ctrl gives Ctrl down, the tap, then Ctrl
  // up.
  return chord_steps(mods_without_key(mods, code->scan, code->extended), tap, false);
}

Steps chord_steps(const wire::Mods& mods, std::span<const InputStep> payload, bool masked) {
  Steps out;
  append_chord_steps(out, mods, payload, masked);
  return out;
}

void append_chord_steps(Steps& out, const wire::Mods& mods, std::span<const InputStep> payload, bool masked) {
  auto keys = modifier_scan_codes(mods);
  // Reserves room for each modifier's press and release, the payload, and the two masking-key
  // steps.
  out.reserve(out.size() + payload.size() + 2 * keys.size() + 2);
  for (auto key : keys) out.push_back(ScanKey{key.extended, true, key.scan});
  out.insert(out.end(), payload.begin(), payload.end());
  // The masking key is tapped only when masked and Cmd or Alt is held, and it goes after the
  // payload but before any modifier is released.
  if (masked && (mods.contains(Modifier::Cmd) || mods.contains(Modifier::Alt))) {
    out.push_back(VirtualKey{true, kMaskingKey});
    out.push_back(VirtualKey{false, kMaskingKey});
  }
  // Releases run in reverse press order; with Cmd and Ctrl this gives Win down, Ctrl down,
  // payload, Ctrl up, Win up.
  for (auto it = keys.end(); it != keys.begin();) {
    --it;
    out.push_back(ScanKey{it->extended, false, it->scan});
  }
}

wire::Mods mods_without_key(const wire::Mods& mods, std::uint16_t scan, bool extended) {
  wire::Mods out;
  for (auto m : mods) {
    bool is_the_key = false;
    for (const auto& [modifier, key] : kModifierKeys) {
      // A modifier is dropped only when both the modifier and its key's scan code with the
      // extended flag match.
      if (modifier == m && key == ScanCode{scan, extended}) is_the_key = true;
    }
    if (!is_the_key) out.add(m);
  }
  return out;
}

ModifierKeys modifier_scan_codes(const wire::Mods& mods) {
  ModifierKeys out;
  for (const auto& [modifier, key] : kModifierKeys) {
    if (mods.contains(modifier)) out.keys[out.count++] = key;
  }
  return out;
}

std::expected<Steps, std::string> media_key_steps(std::string_view name) {
  // The media table is searched first; the two brightness names then give marker steps rather than
  // key taps.
  for (const auto& media : kMediaKeys) {
    if (equals_ignoring_ascii_case(media.name, name)) {
      return Steps{VirtualKey{true, media.vk}, VirtualKey{false, media.vk}};
    }
  }
  if (equals_ignoring_ascii_case(name, "brightnessup")) return Steps{Brightness{true}};
  if (equals_ignoring_ascii_case(name, "brightnessdown")) return Steps{Brightness{false}};
  return std::unexpected(fmt::format("unknown media key {}", name));
}

// Releases each listed button in list order, so a duplicate gives a duplicate up, and then empties
// the caller's list.
Steps button_release_steps(std::vector<std::uint8_t>& buttons) {
  Steps out;
  out.reserve(buttons.size());
  for (auto b : buttons) out.push_back(MouseButton{b, false});
  buttons.clear();
  return out;
}

}  // namespace hoplark::input
