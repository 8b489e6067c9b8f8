// The unlock sequence on the sign-in screen: raise the lock screen's curtain
// with the space key when needed, wait for the sign-in box, type the
// password into its password field, wait, press Return. Every pass checks
// that the PC is still locked and on the same secure desktop, and a failed
// check ends the sequence with one log line. The password never reaches a
// log and is wiped as soon as it was typed or given up. It runs on the
// engine's input thread, inside the input loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/log.h"
#include "input/input_sink.h"
#include "input/message_steps.h"
#include "wire/phone.h"

namespace hoplark::host {

// What the sequence needs of the input loop that runs it.
class UnlockSeat {
 public:
  virtual InputSink& sink() = 0;
  virtual const LogSink& log() const = 0;
  // Follows the input desktop and counts a move; true when it moved.
  virtual bool follow_input_desktop_counted() = 0;
  virtual std::uint64_t desktop_moves() const = 0;
  // Tells the phone the lock state when it changed.
  virtual void report_lock_state(bool locked) = 0;
  // Reads the sink's typing mode, keeping and logging a change.
  virtual TypingMode refresh_typing_mode() = 0;
  // A phone message as steps, without a cursor position.
  virtual MessageSteps steps_without_cursor(const wire::PhoneMsg& msg) = 0;

 protected:
  ~UnlockSeat() = default;
};

class Unlock {
 public:
  // From the first curtain press: the sign-in box must come within this.
  static constexpr std::chrono::seconds kSignInWait{3};
  // The curtain key is pressed once more this long after the first press.
  static constexpr std::chrono::seconds kRepressAfter{1};
  // On the sign-in box this long before typing.
  static constexpr std::chrono::milliseconds kTypeAfter{500};
  // Typed this long before Return.
  static constexpr std::chrono::milliseconds kReturnAfter{750};

  // The curtain key was pressed `presses` times, the first at `since`.
  struct Curtain {
    std::uint32_t presses = 1;
    MonoTime since;
  };
  // The sign-in box's desktop was reached at `since`, after that many moves.
  struct SignIn {
    std::uint64_t desktop_moves = 0;
    MonoTime since;
  };
  // The password was typed; Return is due at `due`.
  struct Typed {
    std::uint64_t desktop_moves = 0;
    MonoTime due;
  };
  using Phase = std::variant<Curtain, SignIn, Typed>;

  // An "unlock" message: starts the sequence in `slot`, or drops the
  // password with one log line.
  static void begin(UnlockSeat& seat, std::optional<Unlock>& slot, wire::SecretText password, MonoTime now);
  // One pass while the sequence in `slot` is under way; an ended sequence
  // is cleared from the slot, and a password it still held is wiped.
  static void tick(UnlockSeat& seat, std::optional<Unlock>& slot, MonoTime now);

  const Phase& phase() const { return phase_; }
  bool holds_password() const { return password_.has_value(); }

 private:
  Unlock(wire::SecretText password, Phase phase) : password_(std::move(password)), phase_(phase) {}

  // False when the sequence ends.
  bool step(UnlockSeat& seat, MonoTime now);
  bool step_curtain(UnlockSeat& seat, Curtain& c, bool locked, DesktopKind kind, MonoTime now);
  bool step_sign_in(UnlockSeat& seat, const SignIn& s, bool locked, DesktopKind kind, MonoTime now);
  bool type_password(UnlockSeat& seat, const SignIn& s, MonoTime now);
  bool step_typed(UnlockSeat& seat, const Typed& t, bool locked, DesktopKind kind, MonoTime now);

  std::optional<wire::SecretText> password_;
  Phase phase_;
};

// Presses one named key ("space" or "return") with no modifiers; false when
// it did not go out whole.
bool press_unlock_key(UnlockSeat& seat, std::string_view name);

// True when the text holds a scalar value below U+0020 or from U+007F to
// U+009F.
bool holds_control_character(std::string_view text);

}  // namespace hoplark::host
