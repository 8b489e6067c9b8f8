/*
 * Unlocks a locked PC with a password sent from the phone, one pass at a time, as a small state
 * machine. begin checks the text, the lock state and the desktop, then either presses space on the
 * lock screen to start the Curtain phase or starts SignIn directly on the Winlogon desktop. Each
 * tick runs step, which follows the input desktop, rereads the lock state and calls the current
 * phase. Curtain waits for the sign-in desktop and presses space once more if it is slow; SignIn
 * waits, then types the password once; Typed waits, then presses Return. Any false answer ends the
 * unlock, and the slot is emptied.
 */
#include "input/unlock.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "send/release.h"

namespace hoplark::host {

namespace {

// The lock state as a pass reads it: Unknown counts as unlocked, any other
// value is reported to the phone.
bool read_locked(UnlockSeat& seat) {
  // An Unknown state is never reported to the phone.
  auto state = seat.sink().lock_state();
  if (state == LockState::Unknown) return false;
  bool locked = state == LockState::Locked;
  seat.report_lock_state(locked);
  return locked;
}

DesktopKind current_kind(UnlockSeat& seat) {
  return desktop_kind(seat.sink().input_desktop_name());
}

// Overwrites every step in place, so the batch's storage holds no key of the
// password even before its allocator wipes it.
void blank(input::Steps& steps) {
  // Each step is replaced by an empty Lock step.
  for (auto& step : steps) step = input::Lock{};
}

void send_owed(UnlockSeat& seat, std::span<const input::InputStep> rest) {
  // The release steps that the unsent rest still owes for keys the sent part pressed.
  auto owed = input::owed_up_steps(rest);
  if (owed.empty()) return;
  if (auto report = seat.sink().send_and_release(owed)) seat.log()(fmt::format("input not sent: {}", *report));
  blank(owed);
}

}  // namespace

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto ch = decode_char(text, i);
    i += ch.len;
    // Rejects C0 controls and the range from DEL through C1; "a\tb" is rejected because the tab is
    // 0x09.
    if (ch.cp < 0x20 || (ch.cp >= 0x7F && ch.cp <= 0x9F)) return true;
  }
  return false;
}

bool press_unlock_key(UnlockSeat& seat, std::string_view name) {
  bool curtain = name == "space";
  // Builds the keys from a Key message through the seat; a refused or non-input message makes no
  // steps, and the press fails.
  auto made = seat.steps_without_cursor(wire::PhoneMsg{wire::PhoneMsg::Key{std::string(name), {}}});
  const auto* steps = made.steps();
  if (!steps) return false;
  auto sent = seat.sink().send(*steps);
  if (!sent) {
    seat.log()(fmt::format("input not sent: {}", sent.error()));
    return false;
  }
  if (*sent < steps->size()) {
    if (curtain) seat.log()("unlock: the curtain key was not taken");
    // Only the unsent tail's owed releases go out; the key itself is not retried.
    send_owed(seat, std::span<const input::InputStep>(*steps).subspan(*sent));
    return false;
  }
  if (curtain) seat.log()("unlock: the curtain key");
  return true;
}

void Unlock::begin(UnlockSeat& seat, std::optional<Unlock>& slot, wire::SecretText password, MonoTime now) {
  const auto& log = seat.log();
  // The checks run in order, and the first failing one logs and drops the request.
  if (slot) return log("unlock: dropped, one is under way");
  if (password.view().empty()) return log("unlock: dropped, it has no text");
  if (holds_control_character(password.view())) return log("unlock: dropped, its text holds a control character");
  // Followed before the lock state and desktop kind are read, so both describe the desktop in
  // front now.
  seat.follow_input_desktop_counted();
  auto state = seat.sink().lock_state();
  if (state == LockState::Unknown) return log("unlock: dropped, this PC cannot tell whether it is locked");
  seat.report_lock_state(state == LockState::Locked);
  if (state != LockState::Locked) return log("unlock: dropped, the PC is not locked");
  switch (current_kind(seat)) {
    case DesktopKind::Default:
      if (!seat.sink().lock_screen_in_front()) return log("unlock: dropped, the lock screen is not in front");
      // The press result is ignored; if space was not taken, the Curtain phase presses once more
      // after kRepressAfter.
      press_unlock_key(seat, "space");
      slot.emplace(Unlock(std::move(password), Curtain{1, now}));
      return;
    case DesktopKind::Winlogon:
      // The desktop move count is recorded, so a later move away from Winlogon and back still
      // drops the unlock.
      slot.emplace(Unlock(std::move(password), SignIn{seat.desktop_moves(), now}));
      return;
    case DesktopKind::Other:
      return log("unlock: dropped, the PC is not at its lock screen or sign-in box");
  }
}

void Unlock::tick(UnlockSeat& seat, std::optional<Unlock>& slot, MonoTime now) {
  // A false step empties the slot, which destroys the Unlock and any password it still holds.
  if (slot && !slot->step(seat, now)) slot.reset();
}

bool Unlock::step(UnlockSeat& seat, MonoTime now) {
  seat.follow_input_desktop_counted();
  bool locked = read_locked(seat);
  auto kind = current_kind(seat);
  // phase_ holds exactly one of Curtain, SignIn or Typed.
  if (auto* c = std::get_if<Curtain>(&phase_)) return step_curtain(seat, *c, locked, kind, now);
  if (auto* s = std::get_if<SignIn>(&phase_)) return step_sign_in(seat, *s, locked, kind, now);
  return step_typed(seat, std::get<Typed>(phase_), locked, kind, now);
}

bool Unlock::step_curtain(UnlockSeat& seat, Curtain& c, bool locked, DesktopKind kind, MonoTime now) {
  const auto& log = seat.log();
  if (!locked) return log("unlock: dropped, the PC was unlocked meanwhile"), false;
  if (kind == DesktopKind::Other) return log("unlock: dropped, the input desktop changed"), false;
  if (kind == DesktopKind::Winlogon) {
    // The sign-in wait starts over from now, with a fresh desktop move count.
    phase_ = SignIn{seat.desktop_moves(), now};
    return true;
  }
  // The timeout is checked before the second press, so no press comes after kSignInWait has
  // passed.
  if (now >= c.since + kSignInWait) return log("unlock: dropped, the sign-in box did not come up"), false;
  // At most one extra press: presses goes from 1 to 2.
  if (c.presses < 2 && now >= c.since + kRepressAfter) {
    if (!seat.sink().lock_screen_in_front()) return log("unlock: dropped, the lock screen is not in front"), false;
    press_unlock_key(seat, "space");
    c.presses = 2;
  }
  return true;
}

bool Unlock::step_sign_in(UnlockSeat& seat, const SignIn& s, bool locked, DesktopKind kind, MonoTime now) {
  const auto& log = seat.log();
  if (!locked) return log("unlock: dropped, the PC was unlocked meanwhile"), false;
  if (kind != DesktopKind::Winlogon || seat.desktop_moves() != s.desktop_moves) {
    return log("unlock: dropped, the input desktop changed"), false;
  }
  // Typing waits kTypeAfter from the moment the sign-in phase began.
  if (now < s.since + kTypeAfter) return true;
  return type_password(seat, s, now);
}

bool Unlock::type_password(UnlockSeat& seat, const SignIn& s, MonoTime now) {
  const auto& log = seat.log();
  // Taken out here, so every way out of this pass wipes it.
  auto password = std::move(*password_);
  // After this, password_ is empty, so a later pass can never type the password again.
  password_.reset();
  // The typing mode is refreshed before the move check below, and that check uses the moves
  // counted by this pass's follow.
  auto mode = seat.refresh_typing_mode();
  bool moved = seat.follow_input_desktop_counted();
  if (moved || seat.desktop_moves() != s.desktop_moves || current_kind(seat) != DesktopKind::Winlogon) {
    return log("unlock: dropped, the input desktop changed"), false;
  }
  if (!seat.sink().sign_in_box_in_front()) {
    return log("unlock: dropped, the sign-in box's password field does not have the keys"), false;
  }
  auto steps = text_to_steps(password.view(), mode);
  // The batch now holds the keys, so the text is cleared before sending.
  password = wire::SecretText();
  auto sent = seat.sink().send_unlock_keys(steps);
  // What a partial send still owes is taken before the batch is blanked.
  input::Steps owed;
  // The owed releases are taken while the steps are still intact, because blank turns every step
  // into Lock and owed_up_steps would then find nothing.
  if (sent && *sent < steps.size())
    owed = input::owed_up_steps(std::span<const input::InputStep>(steps).subspan(*sent));
  blank(steps);
  if (!sent) return log(fmt::format("unlock: not typed: {}", sent.error())), false;
  if (*sent < steps.size()) {
    log("unlock: typed in part, nothing more sent");
    if (!owed.empty()) {
      if (auto report = seat.sink().send_and_release(owed)) log(fmt::format("input not sent: {}", *report));
      blank(owed);
    }
    return false;
  }
  log("unlock: typed");
  // The Return is due kReturnAfter after typing, and the desktop move count is taken again here.
  phase_ = Typed{seat.desktop_moves(), now + kReturnAfter};
  return true;
}

bool Unlock::step_typed(UnlockSeat& seat, const Typed& t, bool locked, DesktopKind kind, MonoTime now) {
  const auto& log = seat.log();
  if (!locked) return log("unlock: no Return, the PC is unlocked"), false;
  if (kind != DesktopKind::Winlogon || seat.desktop_moves() != t.desktop_moves) {
    return log("unlock: no Return, the input desktop changed"), false;
  }
  if (now < t.due) return true;
  if (!seat.sink().sign_in_box_in_front()) {
    return log("unlock: no Return, the sign-in box's password field does not have the keys"), false;
  }
  // The unlock ends after this attempt, whether or not Return was taken.
  log(press_unlock_key(seat, "return") ? "unlock: Return sent" : "unlock: the Return was not taken");
  return false;
}

}  // namespace hoplark::host
