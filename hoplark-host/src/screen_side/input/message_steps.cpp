#include "input/message_steps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/utf8.h"
#include "steps/keys.h"

namespace hoplark::host {

namespace {

using input::InputStep;
using input::Steps;

// Clamps into [lo, hi]; a value that is not a number lands on `lo`, so a
// pointer never becomes NaN and poisons every later move.
double clamp_or_low(double v, double lo, double hi) {
  if (std::isnan(v)) return lo;
  return std::clamp(v, lo, hi);
}

// A whole number as a signed 32-bit one, saturating; NaN is 0.
std::int32_t saturate_i32(double whole) {
  if (std::isnan(whole)) return 0;
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  if (whole >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (whole <= kMin) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(whole);
}

double or_one(std::uint32_t v) {
  return v == 0 ? 1.0 : static_cast<double>(v);
}

// Desktop pixels per picture pixel.
double scale_x(const ScreenGeometry& g) {
  return static_cast<double>(g.width) / or_one(g.picture_width);
}
double scale_y(const ScreenGeometry& g) {
  return static_cast<double>(g.height) / or_one(g.picture_height);
}

std::uint8_t button_number(wire::Button b) {
  return static_cast<std::uint8_t>(b);
}

void forget_button(std::vector<std::uint8_t>& held, std::uint8_t b) {
  std::erase(held, b);
}

// Moves the pointer to a picture point when the message gives one.
void move_to_picture_point(MappingState& state, const std::optional<wire::Point>& point, Steps& out) {
  if (!point) return;
  auto p = picture_to_desktop(state, point->x, point->y);
  state.pointer = p;
  out.push_back(move_to_of(p));
}

Steps move_by(MappingState& state, const wire::PhoneMsg::MoveBy& m, std::optional<CursorPoint> cursor) {
  const auto& g = state.geometry;
  DesktopPoint base;
  if (cursor) {
    if (state.pointer && std::floor(state.pointer->x) == cursor->x && std::floor(state.pointer->y) == cursor->y) {
      base = *state.pointer;
    } else {
      base = point_to_desktop(state, cursor->x, cursor->y);
    }
  } else {
    base = state.pointer.value_or(DesktopPoint{static_cast<double>(g.left), static_cast<double>(g.top)});
  }
  auto p = point_to_desktop(state, base.x + m.dx * scale_x(g), base.y + m.dy * scale_y(g));
  state.pointer = p;
  return Steps{move_to_of(p)};
}

Steps press(MappingState& state, const wire::PhoneMsg::Down& m) {
  Steps out;
  move_to_picture_point(state, m.point, out);
  auto b = button_number(m.b);
  std::array<InputStep, 1> payload = {input::MouseButton{b, true}};
  input::append_chord_steps(out, m.mods, payload, true);
  if (std::find(state.held_buttons.begin(), state.held_buttons.end(), b) == state.held_buttons.end()) {
    state.held_buttons.push_back(b);
  }
  return out;
}

Steps click(MappingState& state, const wire::PhoneMsg::Click& m) {
  Steps out;
  move_to_picture_point(state, m.point, out);
  auto b = button_number(m.b);
  std::array<InputStep, 2> payload = {input::MouseButton{b, true}, input::MouseButton{b, false}};
  input::append_chord_steps(out, m.mods, payload, true);
  forget_button(state.held_buttons, b);
  return out;
}

// Truncates the raw amount toward zero and keeps what is left as the carry.
std::int32_t whole_wheel_units(double raw, double& carry) {
  double whole = std::isnan(raw) ? 0 : std::trunc(raw);
  carry = std::isfinite(raw - whole) ? raw - whole : 0;
  return saturate_i32(whole);
}

double clamped_scroll(double amount) {
  return std::isnan(amount) ? 0 : std::clamp(amount, -kScrollLimit, kScrollLimit);
}

Steps scroll(MappingState& state, const wire::PhoneMsg::Scroll& m) {
  if (m.phase == wire::ScrollPhase::Begin) {
    state.scroll_carry_vertical = 0;
    state.scroll_carry_horizontal = 0;
  }
  const auto& g = state.geometry;
  // Both axes use the width ratio.
  double k = 2.0 * 96.0 * static_cast<double>(g.width) /
             (static_cast<double>(std::max<std::uint32_t>(g.dpi, 1)) *
              static_cast<double>(std::max<std::uint32_t>(g.picture_width, 1)));
  double vertical = clamped_scroll(-m.dy * k) + state.scroll_carry_vertical;
  double horizontal = clamped_scroll(m.dx * k) + state.scroll_carry_horizontal;
  auto v = whole_wheel_units(vertical, state.scroll_carry_vertical);
  auto h = whole_wheel_units(horizontal, state.scroll_carry_horizontal);
  if (v == 0 && h == 0) return {};
  Steps out;
  move_to_picture_point(state, m.point, out);
  std::array<InputStep, 1> payload = {input::Wheel{v, h}};
  input::append_chord_steps(out, m.mods, payload, true);
  return out;
}

MessageSteps of_result(std::expected<Steps, std::string> result) {
  if (!result) return {MessageSteps::Refused{std::move(result.error())}};
  return {std::move(*result)};
}

void append_unit_tap(Steps& out, std::uint16_t unit) {
  out.push_back(input::TextUnit{true, unit});
  out.push_back(input::TextUnit{false, unit});
}

void append_scan_tap(Steps& out, std::uint16_t scan) {
  out.push_back(input::ScanKey{false, true, scan});
  out.push_back(input::ScanKey{false, false, scan});
}

void append_utf16_taps(Steps& out, char32_t cp) {
  if (cp >= 0x10000) {
    char32_t v = cp - 0x10000;
    append_unit_tap(out, static_cast<std::uint16_t>(0xD800 + (v >> 10)));
    append_unit_tap(out, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
  } else {
    append_unit_tap(out, static_cast<std::uint16_t>(cp));
  }
}

bool is_ascii_letter(char32_t ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

constexpr std::uint16_t kTabScan = 0x0F;
constexpr std::uint16_t kReturnScan = 0x1C;

}  // namespace

DesktopPoint point_to_desktop(const MappingState& state, double x, double y) {
  const auto& g = state.geometry;
  double w1 = g.width > 1 ? g.width - 1.0 : 0.0;
  double h1 = g.height > 1 ? g.height - 1.0 : 0.0;
  double left = g.left;
  double top = g.top;
  return {clamp_or_low(x, left, left + w1), clamp_or_low(y, top, top + h1)};
}

DesktopPoint picture_to_desktop(const MappingState& state, double x, double y) {
  const auto& g = state.geometry;
  return point_to_desktop(state, g.left + x * scale_x(g), g.top + y * scale_y(g));
}

wire::Point pointer_to_picture(const MappingState& state, std::optional<CursorPoint> cursor) {
  const auto& g = state.geometry;
  DesktopPoint p{static_cast<double>(g.left), static_cast<double>(g.top)};
  if (cursor) {
    p = {static_cast<double>(cursor->x), static_cast<double>(cursor->y)};
  } else if (state.pointer) {
    p = *state.pointer;
  }
  double x = (p.x - g.left) * g.picture_width / or_one(g.width);
  double y = (p.y - g.top) * g.picture_height / or_one(g.height);
  return {clamp_or_low(x, 0, g.picture_width), clamp_or_low(y, 0, g.picture_height)};
}

input::MoveTo move_to_of(DesktopPoint point) {
  return {saturate_i32(std::floor(point.x)), saturate_i32(std::floor(point.y))};
}

MessageSteps steps_for_message(MappingState& state, const wire::PhoneMsg& msg, std::optional<CursorPoint> cursor) {
  using M = wire::PhoneMsg;
  if (auto* m = msg.get_if<M::MoveBy>()) return {move_by(state, *m, cursor)};
  if (auto* m = msg.get_if<M::MoveTo>()) {
    auto p = picture_to_desktop(state, m->x, m->y);
    state.pointer = p;
    return {Steps{move_to_of(p)}};
  }
  if (auto* m = msg.get_if<M::Down>()) return {press(state, *m)};
  if (auto* m = msg.get_if<M::Up>()) {
    auto b = button_number(m->b);
    forget_button(state.held_buttons, b);
    return {Steps{input::MouseButton{b, false}}};
  }
  if (auto* m = msg.get_if<M::Click>()) return {click(state, *m)};
  if (auto* m = msg.get_if<M::Scroll>()) return {scroll(state, *m)};
  if (auto* m = msg.get_if<M::Key>()) return of_result(input::key_steps(m->key, m->mods));
  if (auto* m = msg.get_if<M::Type>()) return {text_to_steps(m->text.view(), state.typing_mode)};
  if (auto* m = msg.get_if<M::Media>()) return of_result(input::media_key_steps(m->key));
  // A kind this host knows whose line was not readable does nothing: it is
  // not an unknown message to complain about.
  if (auto* m = msg.get_if<M::Unknown>(); m != nullptr && m->names_read_kind()) return {Steps{}};
  return {MessageSteps::NotInput{}};
}

Steps text_to_steps(std::string_view text, TypingMode mode) {
  Steps out;
  out.reserve(2 * text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto ch = decode_char(text, i);
    i += ch.len;
    if (ch.cp == U'\t') {
      append_scan_tap(out, kTabScan);
      continue;
    }
    if (ch.cp == U'\n' || ch.cp == U'\r') {
      append_scan_tap(out, kReturnScan);
      // CR LF is one line break.
      if (ch.cp == U'\r' && i < text.size() && text[i] == '\n') ++i;
      continue;
    }
    auto us = mode == TypingMode::Unicode ? std::nullopt : us_key_for_char(ch.cp);
    auto code = us ? input::lookup_key_name(us->name) : std::nullopt;
    if (!code) {
      append_utf16_taps(out, ch.cp);
      continue;
    }
    bool shift = us->shift;
    if (mode == TypingMode::UsKeysCapsLock && is_ascii_letter(ch.cp)) shift = !shift;
    std::array<InputStep, 2> tap = {input::ScanKey{code->extended, true, code->scan},
                                    input::ScanKey{code->extended, false, code->scan}};
    input::append_chord_steps(out, shift ? wire::Mods{wire::Modifier::Shift} : wire::Mods{}, tap, false);
  }
  return out;
}

std::optional<UsKey> us_key_for_char(char32_t ch) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kDigits = "0123456789";
  if (ch >= 'a' && ch <= 'z') return UsKey{kLetters.substr(ch - 'a', 1), false};
  if (ch >= 'A' && ch <= 'Z') return UsKey{kLetters.substr(ch - 'A', 1), true};
  if (ch >= '0' && ch <= '9') return UsKey{kDigits.substr(ch - '0', 1), false};
  struct Row {
    char ch;
    UsKey key;
  };
  static constexpr std::array<Row, 33> kPunctuation = {{
      {' ', {"space", false}},
      {'!', {"1", true}},
      {'@', {"2", true}},
      {'#', {"3", true}},
      {'$', {"4", true}},
      {'%', {"5", true}},
      {'^', {"6", true}},
      {'&', {"7", true}},
      {'*', {"8", true}},
      {'(', {"9", true}},
      {')', {"0", true}},
      {';', {"semicolon", false}},
      {':', {"semicolon", true}},
      {'\'', {"quote", false}},
      {'"', {"quote", true}},
      {'`', {"grave", false}},
      {'~', {"grave", true}},
      {'-', {"minus", false}},
      {'_', {"minus", true}},
      {'=', {"equal", false}},
      {'+', {"equal", true}},
      {'[', {"leftbracket", false}},
      {'{', {"leftbracket", true}},
      {']', {"rightbracket", false}},
      {'}', {"rightbracket", true}},
      {'\\', {"backslash", false}},
      {'|', {"backslash", true}},
      {',', {"comma", false}},
      {'<', {"comma", true}},
      {'.', {"period", false}},
      {'>', {"period", true}},
      {'/', {"slash", false}},
      {'?', {"slash", true}},
  }};
  for (const auto& row : kPunctuation) {
    if (static_cast<char32_t>(row.ch) == ch) return row.key;
  }
  return std::nullopt;
}

}  // namespace hoplark::host
