/*
 * Checks the key tables and chord builders against values written out by hand. Every named key
 * must tap its scan code, and lookup ignores only ASCII case. Modifiers go down in a fixed order
 * and come up in reverse, and Cmd with l becomes the Lock marker. The masking key is tapped only
 * when a pointer chord holds Win or Alt. Media names map to virtual keys or brightness markers,
 * and each held-key identity pairs a down with its up.
 */
#include "steps/keys.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "typed_units.h"

namespace hoplark::input {
namespace {

using wire::Modifier;
using wire::Mods;

// One expected row: the lower-case name and the code, with its extended flag, that key_steps must
// tap.
struct Expected {
  std::string name;
  std::uint16_t scan;
  bool extended;
};

// The set-1 make codes, written from the keyboard's rows rather than copied
// from the table: each row's codes run in order.
std::vector<Expected> expected_keys() {
  std::vector<Expected> out;
  // Codes count up from first along keys: row("asdfghjkl", 0x1E) gives a 0x1E, s 0x1F, d 0x20 and
  // so on to l 0x26.
  auto row = [&](std::string_view keys, std::uint16_t first) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      out.push_back({std::string(1, keys[i]), static_cast<std::uint16_t>(first + i), false});
    }
  };
  row("1234567890", 0x02);
  row("qwertyuiop", 0x10);
  row("asdfghjkl", 0x1E);
  row("zxcvbnm", 0x2C);
  // F1 to F10 run 0x3B to 0x44; F11 and F12 break the run, so they sit in rest.
  for (int i = 1; i <= 10; ++i) out.push_back({fmt::format("f{}", i), static_cast<std::uint16_t>(0x3A + i), false});
  // Also the aliases that share a code: delete and backspace, return and enter, esc and escape.
  std::vector<Expected> rest = {
      {"f11", 0x57, false},          {"f12", 0x58, false},         {"minus", 0x0C, false},
      {"equal", 0x0D, false},        {"leftbracket", 0x1A, false}, {"rightbracket", 0x1B, false},
      {"semicolon", 0x27, false},    {"quote", 0x28, false},       {"grave", 0x29, false},
      {"backslash", 0x2B, false},    {"comma", 0x33, false},       {"period", 0x34, false},
      {"slash", 0x35, false},        {"space", 0x39, false},       {"delete", 0x0E, false},
      {"backspace", 0x0E, false},    {"tab", 0x0F, false},         {"return", 0x1C, false},
      {"enter", 0x1C, false},        {"capslock", 0x3A, false},    {"esc", 0x01, false},
      {"escape", 0x01, false},       {"home", 0x47, true},         {"up", 0x48, true},
      {"pageup", 0x49, true},        {"left", 0x4B, true},         {"right", 0x4D, true},
      {"end", 0x4F, true},           {"down", 0x50, true},         {"pagedown", 0x51, true},
      {"forwarddelete", 0x53, true}, {"win", 0x5B, true},
  };
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(KeysTest, EveryNamedKeyPressesItsScanCode) {
  auto expected = expected_keys();
  // 36 row keys, 10 function keys and 32 others make 78. The counts match, each expected name
  // resolves, and the table names are distinct, so the table holds exactly these names.
  ASSERT_EQ(expected.size(), NAMED_KEYS.size());
  for (const auto& key : expected) {
    SCOPED_TRACE(key.name);
    auto steps = key_steps(key.name, {});
    ASSERT_TRUE(steps);
    // Empty Mods adds no chord, so only the bare down and up remain.
    EXPECT_EQ(*steps, key_tap(key.scan, key.extended));
  }
  std::set<std::string_view> names;
  for (const auto& row : NAMED_KEYS) names.insert(row.name);
  EXPECT_EQ(names.size(), NAMED_KEYS.size());
}

TEST(KeysTest, NamesMatchWithoutRegardToAsciiCaseOnly) {
  EXPECT_EQ(lookup_key_name("Enter"), (ScanCode{0x1C, false}));
  EXPECT_EQ(lookup_key_name("RETURN"), (ScanCode{0x1C, false}));
  EXPECT_EQ(lookup_key_name("ForwardDelete"), (ScanCode{0x53, true}));
  EXPECT_EQ(lookup_key_name("delete"), (ScanCode{0x0E, false}));
  // Empty or space-padded names, modifier names, absent keys and non-ASCII bytes all miss, and the
  // error appends the name as given.
  for (std::string_view unknown : {"", " a", "a ", "abcdefghijklmnop", "shift", "insert", "kp0", "\xC3\xA9", "f13"}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(lookup_key_name(unknown));
    auto steps = key_steps(unknown, {});
    ASSERT_FALSE(steps);
    EXPECT_EQ(steps.error(), "unknown key " + std::string(unknown));
  }
}

TEST(KeysTest, Chords) {
  const ScanKey win_down{true, true, 0x5B}, win_up{true, false, 0x5B};
  const ScanKey shift_down{false, true, 0x2A}, shift_up{false, false, 0x2A};
  const ScanKey alt_down{false, true, 0x38}, alt_up{false, false, 0x38};
  const ScanKey ctrl_down{false, true, 0x1D}, ctrl_up{false, false, 0x1D};
  const ScanKey l_down{false, true, 0x26}, l_up{false, false, 0x26};
  struct Case {
    std::string name;
    Mods mods;
    Steps want;
  };
  // Cmd with l in either case, with or without Fn, is Lock alone, but another modifier beside Cmd
  // makes a normal chord. Win pressed with Cmd drops Cmd, because Cmd's key is the key being
  // pressed. The press order is Win, Shift, Alt, Ctrl, whatever order Mods lists them in.
  const std::vector<Case> cases = {
      {"l", {Modifier::Cmd}, {Lock{}}},
      {"L", {Modifier::Cmd}, {Lock{}}},
      {"l", {Modifier::Fn, Modifier::Cmd}, {Lock{}}},
      {"l", {Modifier::Cmd, Modifier::Shift}, {win_down, shift_down, l_down, l_up, shift_up, win_up}},
      {"l", {}, {l_down, l_up}},
      {"l", {Modifier::Fn}, {l_down, l_up}},
      {"win", {Modifier::Cmd}, {win_down, win_up}},
      {"win", {Modifier::Cmd, Modifier::Ctrl}, {ctrl_down, win_down, win_up, ctrl_up}},
      {"l", {Modifier::Ctrl, Modifier::Shift}, {shift_down, ctrl_down, l_down, l_up, ctrl_up, shift_up}},
      {"l", {Modifier::Alt}, {alt_down, l_down, l_up, alt_up}},
      {"l",
       {Modifier::Ctrl, Modifier::Alt, Modifier::Shift, Modifier::Cmd},
       {win_down, shift_down, alt_down, ctrl_down, l_down, l_up, ctrl_up, alt_up, shift_up, win_up}},
  };
  for (const auto& c : cases) {
    auto got = key_steps(c.name, c.mods);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name << " with " << c.mods.size() << " mods";
  }
}

TEST(KeysTest, PointerChordsTapTheMaskingKeyOnlyWithWinOrAlt) {
  const Steps click = {MouseButton{0, true}, MouseButton{0, false}};
  const VirtualKey mask_down{true, 0xE8}, mask_up{false, 0xE8};
  // The 0xE8 tap comes after the payload and before the modifier's release.
  EXPECT_EQ(chord_steps({Modifier::Alt}, click, true),
            (Steps{ScanKey{false, true, 0x38}, MouseButton{0, true}, MouseButton{0, false}, mask_down, mask_up,
                   ScanKey{false, false, 0x38}}));
  EXPECT_EQ(chord_steps({Modifier::Cmd}, click, true),
            (Steps{ScanKey{true, true, 0x5B}, MouseButton{0, true}, MouseButton{0, false}, mask_down, mask_up,
                   ScanKey{true, false, 0x5B}}));
  EXPECT_EQ(chord_steps({Modifier::Shift}, click, true), (Steps{ScanKey{false, true, 0x2A}, MouseButton{0, true},
                                                                MouseButton{0, false}, ScanKey{false, false, 0x2A}}));
  EXPECT_EQ(chord_steps({Modifier::Alt}, click, false), (Steps{ScanKey{false, true, 0x38}, MouseButton{0, true},
                                                               MouseButton{0, false}, ScanKey{false, false, 0x38}}));
  EXPECT_EQ(chord_steps({Modifier::Fn}, click, true), click);
  EXPECT_EQ(chord_steps({}, click, true), click);
}

TEST(KeysTest, ModsWithoutKeyAndModifierOrder) {
  // A modifier is dropped only when both its scan code and extended flag match the key; Fn stays.
  EXPECT_EQ(mods_without_key({Modifier::Fn, Modifier::Cmd, Modifier::Shift}, 0x5B, true),
            (Mods{Modifier::Fn, Modifier::Shift}));
  // Same scan code without the extended flag is another key.
  EXPECT_EQ(mods_without_key({Modifier::Cmd}, 0x5B, false), (Mods{Modifier::Cmd}));
  EXPECT_EQ(mods_without_key({Modifier::Ctrl, Modifier::Alt}, 0x1D, false), (Mods{Modifier::Alt}));

  // Output follows the fixed press order, not the input order.
  auto keys = modifier_scan_codes({Modifier::Fn, Modifier::Ctrl, Modifier::Alt, Modifier::Shift, Modifier::Cmd});
  std::vector<ScanCode> got(keys.begin(), keys.end());
  EXPECT_EQ(got, (std::vector<ScanCode>{{0x5B, true}, {0x2A, false}, {0x38, false}, {0x1D, false}}));
  EXPECT_EQ(modifier_scan_codes({Modifier::Fn}).size(), 0u);
}

TEST(KeysTest, MediaKeys) {
  struct Case {
    std::string name;
    std::uint16_t vk;
  };
  for (const auto& c : std::vector<Case>{{"next", 0xB0},
                                         {"previous", 0xB1},
                                         {"playpause", 0xB3},
                                         {"mute", 0xAD},
                                         {"volumeup", 0xAF},
                                         {"VolumeUp", 0xAF},
                                         {"volumedown", 0xAE},
                                         {"PLAYPAUSE", 0xB3}}) {
    auto got = media_key_steps(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, (Steps{VirtualKey{true, c.vk}, VirtualKey{false, c.vk}})) << c.name;
  }
  // Brightness names give a single marker, true for up, rather than a key press.
  EXPECT_EQ(media_key_steps("BrightnessDown"), (Steps{Brightness{false}}));
  EXPECT_EQ(media_key_steps("brightnessup"), (Steps{Brightness{true}}));
  for (std::string_view unknown : {"brightness", "Stop", "", " mute", "a"}) {
    auto got = media_key_steps(unknown);
    ASSERT_FALSE(got) << unknown;
    EXPECT_EQ(got.error(), "unknown media key " + std::string(unknown));
  }
}

TEST(KeysTest, ButtonReleaseStepsEmptyTheList) {
  std::vector<std::uint8_t> none;
  EXPECT_TRUE(button_release_steps(none).empty());
  // Ups follow list order, and the list is cleared, so a second call on it returns nothing.
  std::vector<std::uint8_t> held = {0, 2};
  EXPECT_EQ(button_release_steps(held), (Steps{MouseButton{0, false}, MouseButton{2, false}}));
  EXPECT_TRUE(held.empty());
}

TEST(KeysTest, HeldKeysMatchByClassAndIdentity) {
  auto key = [](const InputStep& s) { return held_key_of(s)->key; };
  // A ScanKey's identity includes the extended flag but not down or up, so a press and its release
  // match.
  EXPECT_EQ(key(ScanKey{true, true, 0x48}), key(ScanKey{true, false, 0x48}));
  EXPECT_NE(key(ScanKey{true, true, 0x48}), key(ScanKey{false, true, 0x48}));
  EXPECT_NE(key(MouseButton{0, true}), key(MouseButton{1, true}));
  EXPECT_NE(key(VirtualKey{true, 0x41}), key(TextUnit{true, 0x41}));
  // Moves, wheels and markers hold nothing down.
  EXPECT_FALSE(held_key_of(MoveTo{1, 2}));
  EXPECT_FALSE(held_key_of(Wheel{120, 0}));
  EXPECT_FALSE(held_key_of(Lock{}));
  EXPECT_FALSE(held_key_of(Brightness{true}));
  // For one down of each kind, up_step must rebuild a release of the same kind whose identity
  // matches the press.
  for (const InputStep& down : std::vector<InputStep>{MouseButton{2, true}, ScanKey{true, true, 0x5B},
                                                      VirtualKey{true, 0xE8}, TextUnit{true, 0xD83D}}) {
    auto h = held_key_of(down);
    ASSERT_TRUE(h && h->down);
    auto up = held_key_of(up_step(h->key));
    ASSERT_TRUE(up);
    EXPECT_FALSE(up->down);
    EXPECT_EQ(up->key, h->key);
    EXPECT_EQ(step_kind(up_step(h->key)), step_kind(down));
  }
}

}  // namespace
}  // namespace hoplark::input
