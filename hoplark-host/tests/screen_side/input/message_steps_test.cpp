/*
 * Checks how steps_for_message turns phone messages into input steps, using a MappingState carried
 * from call to call. That state holds the last pointer position with its fractions, the held
 * buttons, the scroll carries and the typing mode. A message yields Steps, a Refused text, or
 * NotInput. Points go from picture to desktop and back by the monitor-to-picture scale and are
 * clamped to the monitor. text_to_steps and us_key_for_char choose between US-layout scan keys and
 * UTF-16 units, and the helpers near the end build the key sequences the tests expect.
 */
#include "input/message_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "steps/keys.h"

namespace hoplark::host {
namespace {

using input::Brightness;
using input::Lock;
using input::MouseButton;
using input::MoveTo;
using input::ScanKey;
using input::Steps;
using input::TextUnit;
using input::VirtualKey;
using input::Wheel;
using wire::Modifier;
using wire::PhoneMsg;

// The primary monitor at 1920x1080 and 96 dpi, streamed at 960x540.
ScreenGeometry half_size() {
  return {0, 0, 1920, 1080, 96, 960, 540};
}

MappingState state_with(ScreenGeometry g) {
  MappingState s;
  s.geometry = g;
  return s;
}

// When the message is refused or not input, this fails the expectation and returns no steps, so
// the caller's comparison also fails instead of crashing.
Steps steps_of(MappingState& state, PhoneMsg::Value msg, std::optional<CursorPoint> cursor = std::nullopt) {
  auto got = steps_for_message(state, PhoneMsg{std::move(msg)}, cursor);
  auto* steps = got.steps();
  EXPECT_TRUE(steps != nullptr);
  return steps != nullptr ? *steps : Steps{};
}

TEST(MessageStepsTest, PicturePointsLandOnTheMonitorAtEveryGeometry) {
  struct Case {
    const char* what;
    ScreenGeometry g;
    double x, y;
    MoveTo want;
  };
  // Each axis is scaled by monitor size over picture size, offset by the monitor's origin, rounded
  // down and clamped to the last pixel. For example, 100.5 times 2 is 201, and 50.25 times 2 is
  // 100.5, which gives 100. On the left monitor, 640 times 2 plus -1280 is 0, which is clamped to
  // -1. With no picture size, coordinates act as fractions: 0.5 of 800 is 400.
  const Case cases[] = {
      {"half size", half_size(), 100.5, 50.25, {201, 100}},
      {"half size, far corner", half_size(), 959.9, 539.9, {1919, 1079}},
      {"beyond the right and above the top", half_size(), 5000, -3, {1919, 0}},
      {"a monitor left of the primary", {-1280, 200, 1280, 1024, 120, 640, 512}, 10, 10, {-1260, 220}},
      {"its far edge", {-1280, 200, 1280, 1024, 120, 640, 512}, 640, 512, {-1, 1223}},
      {"picture larger than the monitor", {0, 0, 1280, 720, 144, 2560, 1440}, 2559, 1439, {1279, 719}},
      {"a monitor one pixel wide", {50, 0, 1, 1, 96, 960, 540}, 900, 500, {50, 0}},
      {"no picture size yet", {0, 0, 800, 600, 96, 0, 0}, 0.5, 0.25, {400, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = state_with(c.g);
    EXPECT_EQ(steps_of(state, PhoneMsg::MoveTo{c.x, c.y}), (Steps{c.want}));
    // The pointer is remembered, and its rounded position equals the step just emitted.
    ASSERT_TRUE(state.pointer);
    EXPECT_EQ(move_to_of(*state.pointer), c.want);
  }
}

TEST(MessageStepsTest, PointerToPictureForThePhone) {
  auto state = state_with({-1280, 200, 1280, 1024, 120, 640, 512});
  // Nothing known: the monitor's top-left corner.
  EXPECT_EQ(pointer_to_picture(state, std::nullopt), (wire::Point{0, 0}));
  state.pointer = DesktopPoint{-1279.5, 201};
  // (-1279.5 + 1280) / 2 is 0.25 and (201 - 200) / 2 is 0.5, so the remembered point keeps its
  // fractions.
  EXPECT_EQ(pointer_to_picture(state, std::nullopt), (wire::Point{0.25, 0.5}));
  // The cursor wins over the remembered point.
  EXPECT_EQ(pointer_to_picture(state, CursorPoint{-640, 712}), (wire::Point{320, 256}));
  // A cursor on another monitor is kept inside the picture.
  EXPECT_EQ(pointer_to_picture(state, CursorPoint{500, -50}), (wire::Point{640, 0}));
  // A zero-sized geometry yields the origin whatever the cursor is.
  EXPECT_EQ(pointer_to_picture(state_with({0, 0, 0, 0, 96, 0, 0}), CursorPoint{5, 5}), (wire::Point{0, 0}));
}

TEST(MessageStepsTest, RelativeMovesKeepFractionsWhileTheRealCursorStaysPut) {
  auto state = state_with({0, 0, 1920, 1080, 96, 1920, 1080});
  // Nothing is remembered, so the cursor is the base. 100.25,100.5 is stored and rounds down to
  // 100,100.
  EXPECT_EQ(steps_of(state, PhoneMsg::MoveBy{0.25, 0.5}, CursorPoint{100, 100}), (Steps{MoveTo{100, 100}}));
  // The cursor still matches the rounding of the remembered point, so the fractions carry over to
  // 100.5,101.
  EXPECT_EQ(steps_of(state, PhoneMsg::MoveBy{0.25, 0.5}, CursorPoint{100, 100}), (Steps{MoveTo{100, 101}}));
  // 100.5 plus 0.5 lands exactly on 101.
  EXPECT_EQ(steps_of(state, PhoneMsg::MoveBy{0.5, 0}, CursorPoint{100, 101}), (Steps{MoveTo{101, 101}}));
  EXPECT_EQ(*state.pointer, (DesktopPoint{101, 101}));
  // Someone moved the mouse: the real cursor is the base, fractions gone.
  EXPECT_EQ(steps_of(state, PhoneMsg::MoveBy{0.75, 0}, CursorPoint{500, 400}), (Steps{MoveTo{500, 400}}));
  EXPECT_EQ(*state.pointer, (DesktopPoint{500.75, 400}));
  // A cursor off this monitor is clamped onto it first.
  EXPECT_EQ(steps_of(state, PhoneMsg::MoveBy{-10, 0}, CursorPoint{5000, -20}), (Steps{MoveTo{1909, 0}}));
  // No readable cursor: the remembered point.
  EXPECT_EQ(steps_of(state, PhoneMsg::MoveBy{1, 1}, std::nullopt), (Steps{MoveTo{1910, 1}}));

  // Deltas are picture pixels: scaled to the desktop.
  auto half = state_with(half_size());
  // With nothing remembered and no cursor, the base is the monitor's top-left. 10 and -10 are
  // scaled by 2 to 20 and -20, and y is clamped to 0.
  EXPECT_EQ(steps_of(half, PhoneMsg::MoveBy{10, -10}, std::nullopt), (Steps{MoveTo{20, 0}}));
  auto left = state_with({-1280, 200, 1280, 1024, 120, 640, 512});
  // Scale 2, measured from the monitor's corner at -1280,200.
  EXPECT_EQ(steps_of(left, PhoneMsg::MoveBy{1, 1}, std::nullopt), (Steps{MoveTo{-1278, 202}}));
}

TEST(MessageStepsTest, NumbersOutOfRangeNeverLeaveTheMonitor) {
  auto state = state_with({0, 0, 0, 0, 0, 0, 0});
  // A zero-sized geometry turns an infinite delta into NaN: clamped, not kept.
  EXPECT_EQ(steps_of(state, PhoneMsg::MoveBy{INFINITY, -INFINITY}, std::nullopt), (Steps{MoveTo{0, 0}}));
  // Any move on a zero-sized monitor lands on its origin.
  EXPECT_EQ(steps_of(state, PhoneMsg::MoveBy{1, 1}, std::nullopt), (Steps{MoveTo{0, 0}}));
  auto big = state_with(half_size());
  EXPECT_EQ(steps_of(big, PhoneMsg::MoveTo{1e300, -1e300}), (Steps{MoveTo{1919, 0}}));
  // move_to_of maps NaN to 0, saturates at the int32 limits and rounds down, so -0.5 becomes -1.
  EXPECT_EQ(move_to_of({NAN, 1e12}), (MoveTo{0, INT32_MAX}));
  EXPECT_EQ(move_to_of({-1e12, -0.5}), (MoveTo{INT32_MIN, -1}));
}

TEST(MessageStepsTest, ButtonsAreHeldUntilReleased) {
  auto state = state_with(half_size());
  // A down that has a point moves there first; 10,20 doubles to 20,40. The right button is number
  // 1, the middle 2 and the left 0.
  EXPECT_EQ(steps_of(state, PhoneMsg::Down{wire::Button::Right, wire::Point{10, 20}, {}}),
            (Steps{MoveTo{20, 40}, MouseButton{1, true}}));
  EXPECT_EQ(steps_of(state, PhoneMsg::Down{wire::Button::Right, std::nullopt, {}}), (Steps{MouseButton{1, true}}));
  EXPECT_EQ(steps_of(state, PhoneMsg::Down{wire::Button::Middle, std::nullopt, {}}), (Steps{MouseButton{2, true}}));
  // The second right down did not add a duplicate entry.
  EXPECT_EQ(state.held_buttons, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(steps_of(state, PhoneMsg::Up{wire::Button::Right}), (Steps{MouseButton{1, false}}));
  EXPECT_EQ(state.held_buttons, std::vector<std::uint8_t>{2});
  // An up of a button never pressed still goes out.
  EXPECT_EQ(steps_of(state, PhoneMsg::Up{wire::Button::Left}), (Steps{MouseButton{0, false}}));
  // A click is one press and release whatever its count, and ends a hold.
  EXPECT_EQ(steps_of(state, PhoneMsg::Click{wire::Button::Middle, 3, std::nullopt, {}}),
            (Steps{MouseButton{2, true}, MouseButton{2, false}}));
  // The middle button was held, and the click removed it from the list.
  EXPECT_TRUE(state.held_buttons.empty());
  // The loop's release of held input empties the list.
  steps_of(state, PhoneMsg::Down{wire::Button::Left, std::nullopt, {}});
  steps_of(state, PhoneMsg::Down{wire::Button::Left, std::nullopt, {}});
  // Two downs of the same button leave one entry, so there is one release step.
  EXPECT_EQ(input::button_release_steps(state.held_buttons), (Steps{MouseButton{0, false}}));
}

TEST(MessageStepsTest, PointerChordsAreMasked) {
  auto state = state_with(half_size());
  const ScanKey alt_down{false, true, 0x38}, alt_up{false, false, 0x38};
  const VirtualKey mask_down{true, 0xE8}, mask_up{false, 0xE8};
  // Alt is held around the click, and the masking key is tapped before Alt goes up. Cmd is the
  // extended 0x5B key and also gets the mask; Ctrl does not.
  EXPECT_EQ(steps_of(state, PhoneMsg::Click{wire::Button::Left, 1, wire::Point{1, 1}, {Modifier::Alt}}),
            (Steps{MoveTo{2, 2}, alt_down, MouseButton{0, true}, MouseButton{0, false}, mask_down, mask_up, alt_up}));
  EXPECT_EQ(steps_of(state, PhoneMsg::Down{wire::Button::Left, std::nullopt, {Modifier::Cmd}}),
            (Steps{ScanKey{true, true, 0x5B}, MouseButton{0, true}, mask_down, mask_up, ScanKey{true, false, 0x5B}}));
  EXPECT_EQ(
      steps_of(state, PhoneMsg::Click{wire::Button::Left, 1, std::nullopt, {Modifier::Ctrl}}),
      (Steps{ScanKey{false, true, 0x1D}, MouseButton{0, true}, MouseButton{0, false}, ScanKey{false, false, 0x1D}}));
}

TEST(MessageStepsTest, ScrollScaleClampAndCarry) {
  // k = 2 * 96 * width / (dpi * picture width), from the width alone.
  struct Case {
    const char* what;
    ScreenGeometry g;
    double dx, dy;
    Wheel want;
  };
  // The vertical wheel is -dy times k and the horizontal wheel is dx times k, both truncated. At k
  // 4, dy -30 gives 120 and dx 10 gives 40. At k 1.5, -4.5 becomes -4. With dpi and picture width
  // taken as 1, k is 19200, so -0.125 becomes 2400.
  const Case cases[] = {
      {"half size at 96 dpi: k 4", half_size(), 10, -30, {120, 40}},
      {"half size at 192 dpi: k 2", {0, 0, 1920, 1080, 192, 960, 540}, 10, -30, {60, 20}},
      {"full size at 128 dpi: k 1.5, vertically too", {0, 0, 2880, 1800, 128, 2880, 900}, -3, 3, {-4, -4}},
      {"no dpi or picture: taken as 1", {0, 0, 100, 100, 0, 0, 0}, 0, -0.125, {2400, 0}},
      {"cut to 4000", half_size(), -1e6, 1e9, {-4000, -4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = state_with(c.g);
    EXPECT_EQ(steps_of(state, PhoneMsg::Scroll{c.dx, c.dy, wire::ScrollPhase::Changed, std::nullopt, {}}),
              Steps{c.want});
  }

  // k = 1: half a unit each time.
  auto state = state_with({0, 0, 960, 540, 192, 960, 540});
  PhoneMsg::Scroll half{0.25, -0.5, wire::ScrollPhase::Changed, wire::Point{100, 100}, {}};
  // Vertical 0.5 and horizontal 0.25 are both below one unit, so nothing goes out and both are
  // carried.
  EXPECT_TRUE(steps_of(state, half).empty());
  EXPECT_FALSE(state.pointer) << "an empty scroll moves nothing";
  EXPECT_EQ(state.scroll_carry_vertical, 0.5);
  // With the carries, vertical reaches 1.0, goes out and leaves 0, while horizontal reaches 0.5
  // and stays carried. Only a scroll that produces steps moves to its point.
  EXPECT_EQ(steps_of(state, half), (Steps{MoveTo{100, 100}, Wheel{1, 0}}));
  EXPECT_EQ(state.scroll_carry_vertical, 0);
  EXPECT_EQ(state.scroll_carry_horizontal, 0.5);
  // A new gesture drops what was carried.
  half.phase = wire::ScrollPhase::Begin;
  // The Begin phase clears both carries before adding, so horizontal restarts at 0.25.
  EXPECT_TRUE(steps_of(state, half).empty());
  EXPECT_EQ(state.scroll_carry_horizontal, 0.25);
  // The cut applies before the carry is added, which is kept.
  EXPECT_EQ(steps_of(state, PhoneMsg::Scroll{0, -9000.25, wire::ScrollPhase::Changed, std::nullopt, {}}),
            (Steps{Wheel{4000, 0}}));
  // 9000.25 is cut to 4000, and the 0.5 carry makes 4000.5. 4000 goes out and 0.5 stays carried.
  EXPECT_EQ(state.scroll_carry_vertical, 0.5);
  // Negative amounts truncate toward zero.
  EXPECT_EQ(steps_of(state, PhoneMsg::Scroll{-1.5, 2, wire::ScrollPhase::Begin, std::nullopt, {}}),
            (Steps{Wheel{-2, -1}}));
  // -1.5 truncates to -1 and carries -0.5. dy 2 gives -2 because the vertical sign is flipped.
  EXPECT_EQ(state.scroll_carry_horizontal, -0.5);
  // With Alt the wheel is a masked chord.
  EXPECT_EQ(steps_of(state, PhoneMsg::Scroll{0, -3, wire::ScrollPhase::Begin, std::nullopt, {Modifier::Alt}}),
            (Steps{ScanKey{false, true, 0x38}, Wheel{3, 0}, VirtualKey{true, 0xE8}, VirtualKey{false, 0xE8},
                   ScanKey{false, false, 0x38}}));
}

TEST(MessageStepsTest, KeysMediaAndWhatIsNotInput) {
  MappingState state = state_with(half_size());
  auto refused = [&](PhoneMsg::Value msg) {
    auto got = steps_for_message(state, PhoneMsg{std::move(msg)}, std::nullopt);
    auto* r = std::get_if<MessageSteps::Refused>(&got.value);
    return r != nullptr ? r->text : std::string("(not refused)");
  };
  // Cmd with L becomes the Lock step rather than a key chord.
  EXPECT_EQ(steps_of(state, PhoneMsg::Key{"L", {Modifier::Cmd}}), (Steps{Lock{}}));
  EXPECT_EQ(steps_of(state, PhoneMsg::Key{"Enter", {}}),
            (Steps{ScanKey{false, true, 0x1C}, ScanKey{false, false, 0x1C}}));
  // Shift given as the key is refused, even when a modifier comes with it.
  EXPECT_EQ(refused(PhoneMsg::Key{"Shift", {Modifier::Cmd}}), "unknown key Shift");
  EXPECT_EQ(steps_of(state, PhoneMsg::Media{"BrightnessUp"}), (Steps{Brightness{true}}));
  EXPECT_EQ(refused(PhoneMsg::Media{"Brightness"}), "unknown media key Brightness");
  // An unreadable message whose kind is exactly move counts as input with no steps. Move and zoom
  // below are not input, so the match is case-sensitive.
  EXPECT_TRUE(steps_of(state, PhoneMsg::Unknown{"move"}).empty());

  const std::vector<PhoneMsg::Value> not_input = {
      PhoneMsg::Wake{},
      PhoneMsg::Ping{},
      PhoneMsg::Got{5},
      PhoneMsg::Keyframe{},
      PhoneMsg::Note{"hi"},
      PhoneMsg::Cfg{},
      PhoneMsg::Unlock{wire::SecretText(std::string_view("pw"))},
      PhoneMsg::Unknown{"Move"},
      PhoneMsg::Unknown{"zoom"},
  };
  for (const auto& msg : not_input) {
    auto got = steps_for_message(state, PhoneMsg{msg}, CursorPoint{1, 1});
    // msg.index() names the variant alternative that failed.
    EXPECT_TRUE(std::holds_alternative<MessageSteps::NotInput>(got.value)) << "kind " << msg.index();
  }
  // None of these messages touched the remembered pointer, even though a cursor was given.
  EXPECT_FALSE(state.pointer);
}

// Down then up of one scan code, without the extended flag.
Steps tap(std::uint16_t scan) {
  return {ScanKey{false, true, scan}, ScanKey{false, false, scan}};
}
// Each UTF-16 unit as a down and an up, so a character outside the BMP gives two units.
Steps units(std::u16string_view text) {
  Steps out;
  for (char16_t u : text) out.insert(out.end(), {TextUnit{true, u}, TextUnit{false, u}});
  return out;
}
// The key wrapped in 0x2A down and up, the sequence expected for upper-case letters and shifted
// punctuation.
Steps shifted(std::uint16_t scan) {
  return {ScanKey{false, true, 0x2A}, ScanKey{false, true, scan}, ScanKey{false, false, scan},
          ScanKey{false, false, 0x2A}};
}
Steps concat(std::initializer_list<Steps> parts) {
  Steps out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MessageStepsTest, LineBreaksAndTabsAreScanKeysInEveryMode) {
  const Steps ret = tap(0x1C), tab = tap(0x0F);
  // Line breaks become the 0x1C scan key and tabs the 0x0F scan key in every mode, Unicode
  // included.
  for (auto mode : {TypingMode::Unicode, TypingMode::UsKeys, TypingMode::UsKeysCapsLock}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EXPECT_EQ(text_to_steps("\r\n", mode), ret);
    EXPECT_EQ(text_to_steps("\n\r", mode), concat({ret, ret}));
    EXPECT_EQ(text_to_steps("\r", mode), ret);
    EXPECT_EQ(text_to_steps("\n", mode), ret);
    // \r\n collapses to one return but \n\r does not. \r\r\n\n reads as \r, \r\n and \n, which is
    // three returns.
    EXPECT_EQ(text_to_steps("\r\r\n\n", mode), concat({ret, ret, ret}));
    EXPECT_EQ(text_to_steps("\t", mode), tab);
    EXPECT_TRUE(text_to_steps("", mode).empty());
  }
  // In Unicode mode the letters around a break are still UTF-16 units.
  EXPECT_EQ(text_to_steps("a\r\nb", TypingMode::Unicode), concat({units(u"a"), ret, units(u"b")}));
}

TEST(MessageStepsTest, UsKeysAgainstUnicodeTyping) {
  struct Case {
    const char* text;
    TypingMode mode;
    Steps want;
  };
  // Caps lock inverts letters only: A goes bare and a gets the shift wrapper, while ! still needs
  // it and 1 does not. Hi! becomes shifted H, bare i and shifted 1.
  const std::vector<Case> cases = {
      {"a", TypingMode::Unicode, units(u"a")},
      {"a", TypingMode::UsKeys, tap(0x1E)},
      {"A", TypingMode::UsKeys, shifted(0x1E)},
      {"A", TypingMode::UsKeysCapsLock, tap(0x1E)},
      {"a", TypingMode::UsKeysCapsLock, shifted(0x1E)},
      {"!", TypingMode::UsKeysCapsLock, shifted(0x02)},
      {"1", TypingMode::UsKeysCapsLock, tap(0x02)},
      {"?", TypingMode::UsKeys, shifted(0x35)},
      {" ", TypingMode::UsKeys, tap(0x39)},
      {"Hi!", TypingMode::UsKeys, concat({shifted(0x23), tap(0x17), shifted(0x02)})},
      // Beyond ASCII, and controls without a key, go as UTF-16 in every mode.
      {"\xC3\xA9", TypingMode::UsKeys, units(u"\u00E9")},
      {"\xF0\x9F\x98\x80", TypingMode::UsKeysCapsLock, units(u"\U0001F600")},
      {"\x01", TypingMode::UsKeys, units(u"\x01")},
      {"\x7F", TypingMode::UsKeys, units(u"\x7F")},
      // A byte that is not UTF-8 is typed as the replacement character.
      {"\xFF", TypingMode::Unicode, units(u"\uFFFD")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_to_steps(c.text, c.mode), c.want) << c.text << " in mode " << static_cast<int>(c.mode);
  }
}

TEST(MessageStepsTest, EveryPrintableAsciiCharacterHasAUsKey) {
  struct Row {
    char ch;
    std::string_view name;
    bool shift;
  };
  // The punctuation of the US layout.
  const Row punctuation[] = {
      {'!', "1", true},
      {'@', "2", true},
      {'#', "3", true},
      {'$', "4", true},
      {'%', "5", true},
      {'^', "6", true},
      {'&', "7", true},
      {'*', "8", true},
      {'(', "9", true},
      {')', "0", true},
      {';', "semicolon", false},
      {':', "semicolon", true},
      {'\'', "quote", false},
      {'"', "quote", true},
      {'`', "grave", false},
      {'~', "grave", true},
      {'-', "minus", false},
      {'_', "minus", true},
      {'=', "equal", false},
      {'+', "equal", true},
      {'[', "leftbracket", false},
      {'{', "leftbracket", true},
      {']', "rightbracket", false},
      {'}', "rightbracket", true},
      {'\\', "backslash", false},
      {'|', "backslash", true},
      {',', "comma", false},
      {'<', "comma", true},
      {'.', "period", false},
      {'>', "period", true},
      {'/', "slash", false},
      {'?', "slash", true},
      {' ', "space", false},
  };
  for (const auto& row : punctuation) {
    // Each punctuation mark maps to its base key's name, with shift as listed.
    EXPECT_EQ(us_key_for_char(static_cast<char32_t>(row.ch)), (UsKey{row.name, row.shift})) << row.ch;
  }
  // Across printable ASCII, each character has a key name that the key table knows. US mode yields
  // only scan keys, and Unicode mode yields the character's single UTF-16 unit.
  for (char32_t ch = 0x20; ch < 0x7F; ++ch) {
    auto key = us_key_for_char(ch);
    ASSERT_TRUE(key) << static_cast<char>(ch);
    EXPECT_TRUE(input::lookup_key_name(key->name)) << key->name;
    std::string text(1, static_cast<char>(ch));
    for (const auto& step : text_to_steps(text, TypingMode::UsKeys)) {
      EXPECT_TRUE(std::holds_alternative<ScanKey>(step)) << text;
    }
    EXPECT_EQ(text_to_steps(text, TypingMode::Unicode), units(std::u16string(1, static_cast<char16_t>(ch))));
  }
  // NUL, tab, DEL and anything beyond ASCII have no US key; text_to_steps turns tab into a scan
  // key by itself.
  for (char32_t ch : {U'\0', U'\t', U'\x7F', U'\u00E9', U'\U0001F600'}) EXPECT_FALSE(us_key_for_char(ch));
}

TEST(MessageStepsTest, TypeMessagesUseTheLoopsTypingMode) {
  auto state = state_with(half_size());
  state.typing_mode = TypingMode::UsKeys;
  // The mode comes from the state: a is a scan key in UsKeys and a UTF-16 unit in Unicode, while
  // the tab is a scan key either way.
  EXPECT_EQ(steps_of(state, PhoneMsg::Type{wire::SecretText(std::string_view("a\t"))}), concat({tap(0x1E), tap(0x0F)}));
  state.typing_mode = TypingMode::Unicode;
  EXPECT_EQ(steps_of(state, PhoneMsg::Type{wire::SecretText(std::string_view("a\t"))}),
            concat({units(u"a"), tap(0x0F)}));
}

}  // namespace
}  // namespace hoplark::host
