// What the input thread needs of the PC: playing input steps, and the facts
// the input loop and the unlock sequence read (lock state, input desktop,
// sign-in screen, typing mode, pointer position). The Windows sinks play
// through SendInput; the Linux stand-in applies them to the synthetic screen;
// tests script it. A sink belongs to the engine's input thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "input/brightness.h"
#include "input/message_steps.h"
#include "logon/sessions.h"
#include "steps/input_step.h"

namespace hoplark::host {

class InputSink {
 public:
  virtual ~InputSink() = default;

  // Plays the steps. What a partial send answers depends on the sink:
  // - one that follows the input desktop (the helper's) answers the number
  //   of leading steps that went out, and leaves the rest, and the key-ups
  //   the sent part owes, to the caller, who can send them once it follows
  //   the new desktop;
  // - one that does not (the standalone host's, the Linux stand-in) has no
  //   desktop to follow, so it releases what the sent part left held itself
  //   and answers the release report, as send_and_release gives it, as its
  //   error.
  // Every sink answers the number of steps when all went out, and a failed
  // lock's text as its error.
  virtual std::expected<std::size_t, std::string> send(std::span<const input::InputStep> steps) = 0;
  // The same for the keys of a typed password; its log line has no counts.
  virtual std::expected<std::size_t, std::string> send_unlock_keys(std::span<const input::InputStep> steps) = 0;
  // Plays the steps and, after a partial send, releases what the sent part
  // left held; none when everything went out, else the report to give.
  virtual std::optional<std::string> send_and_release(std::span<const input::InputStep> steps) = 0;

  virtual TypingMode typing_mode() = 0;
  virtual LockState lock_state() = 0;
  // Puts the input thread on the current input desktop; true when that
  // moved it. Always false for a sink that does not follow the desktop.
  virtual bool follow_input_desktop() = 0;
  virtual bool follows_input_desktop() const = 0;
  // The input desktop's name from the last successful follow.
  virtual std::optional<std::string> input_desktop_name() const = 0;

  // The window in front is the lock screen (LockApp) / the sign-in box
  // (LogonUI) with the keyboard focus on its password field. Only a sink
  // that follows the input desktop can answer true.
  virtual bool lock_screen_in_front() = 0;
  virtual bool sign_in_box_in_front() = 0;

  // The system pointer's position on the desktop; none when unreadable.
  virtual std::optional<CursorPoint> cursor_position() = 0;
  // Whether the window in front runs elevated while this process does not.
  virtual bool foreground_is_elevated() = 0;
  // The brightness worker's view of the panel.
  virtual PanelState brightness_state() const = 0;
};

// Made once, on the engine's input thread, with the engine's log.
using InputSinkOpener = std::function<Result<std::unique_ptr<InputSink>>(LogSink)>;

}  // namespace hoplark::host
