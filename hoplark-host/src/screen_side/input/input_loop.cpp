#include "input/input_loop.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "send/release.h"
#include "steps/keys.h"
#include "wire/events.h"
#include "wire/frame.h"

namespace hoplark::host {

namespace {

constexpr std::string_view kElevatedLine = "the window in front runs as administrator: input to it is dropped";

std::string_view typing_mode_line(TypingMode mode) {
  switch (mode) {
    case TypingMode::Unicode:
      return "typing: unicode";
    case TypingMode::UsKeys:
      return "typing: us keys";
    case TypingMode::UsKeysCapsLock:
      return "typing: us keys, caps lock on";
  }
  return "typing: unicode";
}

bool moves_pointer(const wire::PhoneMsg& msg) {
  return msg.is<wire::PhoneMsg::MoveBy>() || msg.is<wire::PhoneMsg::MoveTo>() || msg.is<wire::PhoneMsg::Down>() ||
         msg.is<wire::PhoneMsg::Up>() || msg.is<wire::PhoneMsg::Click>();
}

bool holds_brightness_marker(std::span<const input::InputStep> steps) {
  return std::any_of(steps.begin(), steps.end(),
                     [](const input::InputStep& s) { return std::holds_alternative<input::Brightness>(s); });
}

bool same_desktop(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && equals_ignoring_ascii_case(*a, *b);
}

}  // namespace

std::string describe_input(std::string_view text) {
  for (std::string_view prefix : {std::string_view("unknown key "), std::string_view("unknown media key ")}) {
    if (text.starts_with(prefix) && grapheme_count(text.substr(prefix.size())) == 1) {
      return fmt::format("{}<1 char>", prefix);
    }
  }
  return std::string(text);
}

InputLoop::InputLoop(std::unique_ptr<InputSink> sink, ScreenGeometry geometry, OutQueue out, LogSink log,
                     std::shared_ptr<ShownDesktopSlot> shown_desktop)
    : sink_(std::move(sink)), out_(std::move(out)), log_(std::move(log)), shown_desktop_(std::move(shown_desktop)) {
  mapping_.geometry = geometry;
  bool elevated = !sink_->follows_input_desktop() && sink_->foreground_is_elevated();
  push_event(wire::event_hello(!elevated));
  if (elevated) log_(kElevatedLine);
  elevated_notice_ = elevated;
}

void InputLoop::push_event(const Json& event) {
  out_.push(OutItem::Frame{wire::Frame::event(event)});
}

bool InputLoop::follow_input_desktop_counted() {
  if (!sink_->follow_input_desktop()) return false;
  ++desktop_moves_;
  return true;
}

TypingMode InputLoop::refresh_typing_mode() {
  auto mode = sink_->typing_mode();
  if (mode != mapping_.typing_mode) {
    mapping_.typing_mode = mode;
    log_(typing_mode_line(mode));
  }
  return mode;
}

MessageSteps InputLoop::steps_without_cursor(const wire::PhoneMsg& msg) {
  return steps_for_message(mapping_, msg, std::nullopt);
}

void InputLoop::handle(wire::PhoneMsg msg, MonoTime now) {
  if (auto* unlock = std::get_if<wire::PhoneMsg::Unlock>(&msg.value)) {
    Unlock::begin(*this, unlock_, std::move(unlock->text), now);
    return;
  }
  if (shown_desktop_) follow_input_desktop_counted();
  if (msg.is<wire::PhoneMsg::Type>()) refresh_typing_mode();
  auto cursor = sink_->cursor_position();
  auto made = steps_for_message(mapping_, msg, cursor);
  if (auto* refused = std::get_if<MessageSteps::Refused>(&made.value)) {
    report_input_error(refused->text);
  } else if (std::holds_alternative<MessageSteps::NotInput>(made.value)) {
    if (const auto* unknown = msg.get_if<wire::PhoneMsg::Unknown>()) {
      push_event(wire::event_err(fmt::format("unknown message {}", unknown->t)));
    }
  } else {
    play(std::get<input::Steps>(made.value));
  }
  if (!moves_pointer(msg)) return;
  auto answer = follow_up_.poll(now);
  switch (answer.kind) {
    case timing::FollowUpAnswer::Kind::ReportNow:
      report_pointer(now);
      break;
    case timing::FollowUpAnswer::Kind::FollowUpAt:
      pointer_report_due_ = answer.at;
      break;
    case timing::FollowUpAnswer::Kind::AlreadyPlanned:
      break;
  }
}

void InputLoop::play(const input::Steps& steps) {
  if (holds_brightness_marker(steps) && sink_->brightness_state() == PanelState::Unsupported) {
    report_input_error("no brightness keys on this PC");
    return;
  }
  if (steps.empty()) return;
  if (shown_desktop_ && !same_desktop(sink_->input_desktop_name(), shown_desktop_->get())) {
    if (dropped_lines_ != UINT32_MAX) ++dropped_lines_;
    auto owed = input::owed_up_steps(steps);
    if (!owed.empty()) {
      if (auto report = sink_->send_and_release(owed)) log_(fmt::format("input not sent: {}", *report));
    }
    return;
  }
  log_dropped_lines();
  if (auto report = send_steps(steps)) log_(fmt::format("input not sent: {}", *report));
}

// What a partial send means to the loop: in the helper, which follows the
// input desktop, the rest goes again once the input thread is on the new
// desktop (or only what the sent part owes when the desktop changed);
// elsewhere, what the sent part left held is released at once (the standalone
// host's sink makes the same choice when it is asked to send on its own).
std::optional<std::string> InputLoop::send_steps(std::span<const input::InputStep> steps) {
  if (!shown_desktop_) return sink_->send_and_release(steps);
  auto sent = sink_->send(steps);
  if (!sent) return sent.error();
  if (*sent >= steps.size()) return std::nullopt;
  auto rest = steps.subspan(*sent);
  if (!follow_input_desktop_counted()) {
    log_(fmt::format("input: {} of {} sent, the rest again after following the input desktop", *sent, steps.size()));
    return sink_->send_and_release(rest);
  }
  log_(fmt::format("input: {} of {} sent, the rest dropped: the input desktop changed", *sent, steps.size()));
  auto owed = input::owed_up_steps(rest);
  if (owed.empty()) return std::nullopt;
  return sink_->send_and_release(owed);
}

void InputLoop::report_input_error(std::string_view text) {
  push_event(wire::event_err(text));
  log_(fmt::format("input not done: {}", describe_input(text)));
}

void InputLoop::report_pointer(MonoTime now) {
  auto p = pointer_to_picture(mapping_, sink_->cursor_position());
  push_event(wire::event_ptr(p.x, p.y));
  follow_up_.reported(now);
  pointer_report_due_.reset();
  report_now_ = false;
}

void InputLoop::report_lock_state(bool locked) {
  if (reported_lock_ == locked) return;
  reported_lock_ = locked;
  push_event(wire::event_lock(locked));
  log_(locked ? "lock: locked" : "lock: unlocked");
}

void InputLoop::log_dropped_lines() {
  if (dropped_lines_ == 0) return;
  log_(fmt::format("input: {} lines dropped: the phone has not seen this desktop yet", dropped_lines_));
  dropped_lines_ = 0;
}

void InputLoop::release_held() {
  log_dropped_lines();
  auto ups = input::button_release_steps(mapping_.held_buttons);
  if (!ups.empty()) {
    if (auto report = send_steps(ups)) log_(fmt::format("release not sent: {}", *report));
  }
  log_(fmt::format("released {} buttons", ups.size()));
}

void InputLoop::set_geometry(const ScreenGeometry& geometry) {
  mapping_.geometry = geometry;
  report_now_ = true;
}

void InputLoop::tick(MonoTime now) {
  Unlock::tick(*this, unlock_, now);
  if (report_now_ || (pointer_report_due_ && now >= *pointer_report_due_)) report_pointer(now);
  if (!next_check_ || now >= *next_check_) check(now);
}

void InputLoop::check(MonoTime now) {
  if (!sink_->follows_input_desktop()) {
    bool elevated = sink_->foreground_is_elevated();
    if (elevated != elevated_notice_) {
      elevated_notice_ = elevated;
      push_event(wire::event_hello(!elevated));
      log_(elevated ? kElevatedLine : "the window in front takes input again");
    }
  }
  auto state = sink_->lock_state();
  if (state != LockState::Unknown) report_lock_state(state == LockState::Locked);
  next_check_ = now + kCheckEvery;
}

MonoTime InputLoop::next_deadline(MonoTime now) const {
  if (report_now_) return now;
  MonoTime d = next_check_.value_or(now);
  if (unlock_) d = std::min(d, now + kUnlockPass);
  if (pointer_report_due_) d = std::min(d, *pointer_report_due_);
  return d;
}

}  // namespace hoplark::host
