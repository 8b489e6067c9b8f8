// The input sink over a small seam of system calls: it plays plans of input
// steps (records, pauses after typed text, lock and brightness requests),
// keeps the books of a partial send, chooses how typed text goes out, reads
// the lock state and follows the input desktop, logging each repeating
// failure once. Windows gives the seam SendInput and its friends; tests
// script it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/log.h"
#include "elevation/elevation.h"
#include "input/brightness.h"
#include "input/input_sink.h"
#include "logon/sessions.h"
#include "send/native_input.h"

namespace hoplark::host {

// What SendInput answered: the records it took and the thread's last error.
struct SentRecords {
  std::uint32_t taken = 0;
  std::uint32_t error = 0;
};

// The element with the keyboard focus: the full image path of its process
// and whether it is a password field.
struct FocusedElement {
  std::string image_path;
  bool is_password = false;
};

struct FollowedDesktop {
  std::string name;
  bool switched = false;
};

// What the helper's sink remembers between calls. (At namespace scope: an
// optional of a nested class with member initialisers is not yet
// default-constructible inside its enclosing class for some compilers.)
struct SinkFollowState {
  bool layout_logged = false;
  std::optional<std::uint64_t> layout;
  bool caps_logged = false;
  std::optional<std::string> desktop;
  bool follow_failure_logged = false;
  bool lock_failure_logged = false;
};

// The system calls behind a sink; all run on the input thread.
class SinkSystem {
 public:
  virtual ~SinkSystem() = default;
  virtual input::ScreenMetrics screen_metrics() = 0;
  virtual SentRecords send_input_records(std::span<const input::NativeInput> records) = 0;
  // The 8 ms pause after a piece of typed text.
  virtual void pause_after_text() = 0;
  // Locks the PC: the text to log (none for nothing), or the error text.
  virtual std::expected<std::optional<std::string>, std::string> lock_workstation() = 0;
  // The keyboard layout handle of the thread that owns the window in front.
  virtual std::optional<std::uint64_t> foreground_layout() = 0;
  virtual bool caps_lock_on() = 0;
  virtual std::expected<SessionInfo, std::string> session_info() = 0;
  virtual std::expected<FollowedDesktop, std::string> follow_input_desktop() = 0;
  // The full image path of the process of the window in front.
  virtual std::optional<std::string> foreground_image_path() = 0;
  virtual std::optional<FocusedElement> focused_element() = 0;
  // Where the system's own LogonUI.exe and LockApp.exe are.
  virtual std::optional<std::string> logon_ui_path() = 0;
  virtual std::optional<std::string> lock_app_path() = 0;
  virtual std::optional<CursorPoint> cursor_position() = 0;
};

// How play_input_plan ended.
struct PlanDone {};
struct PlanPartial {
  std::size_t sent_steps = 0;  // leading steps of the batch that went out whole
  std::uint32_t taken = 0;     // records SendInput took of the chunk
  std::size_t total = 0;       // records the chunk made
  std::uint32_t error = 0;
  input::ScreenMetrics metrics;
};
struct PlanFailed {
  std::string text;
};
using PlanOutcome = std::variant<PlanDone, PlanPartial, PlanFailed>;

// Plays the steps chunk by chunk; `brightness` takes each brightness step
// and `locked` is told each lock's success text.
PlanOutcome play_input_plan(SinkSystem& system, std::span<const input::InputStep> steps,
                            const std::function<void(bool up)>& brightness,
                            const std::function<void(const std::string&)>& locked);

// Plays the steps and, after a partial send, releases what the sent part
// left held; none when everything went out, else the report to give (a
// failed lock's text, or how much of the send and of the releases went out).
std::optional<std::string> play_input_plan_and_release(SinkSystem& system, std::span<const input::InputStep> steps,
                                                       const std::function<void(bool up)>& brightness,
                                                       const std::function<void(const std::string&)>& locked);

// "keyboard layout: {}, caps lock {}".
std::string keyboard_layout_line(std::optional<std::uint64_t> layout, bool caps_lock);

// A layout handle of 0 or all ones is no layout.
std::optional<std::uint64_t> usable_layout(std::optional<std::uint64_t> handle);

// US keys only on the sign-in desktop with the US layout.
TypingMode typing_mode_for(const std::optional<std::string>& desktop, std::optional<std::uint64_t> layout,
                           bool caps_lock);

class SystemInputSink final : public InputSink {
 public:
  // `follows` makes the helper's sink (it follows the input desktop and
  // reads the session), else the standalone host's.
  SystemInputSink(std::unique_ptr<SinkSystem> system, LogSink log, bool follows, WmiConnect wmi,
                  std::shared_ptr<const ProcessFacts> facts = system_process_facts());

  std::expected<std::size_t, std::string> send(std::span<const input::InputStep> steps) override;
  std::expected<std::size_t, std::string> send_unlock_keys(std::span<const input::InputStep> steps) override;
  std::optional<std::string> send_and_release(std::span<const input::InputStep> steps) override;

  TypingMode typing_mode() override;
  LockState lock_state() override;
  bool follow_input_desktop() override;
  bool follows_input_desktop() const override { return follow_.has_value(); }
  std::optional<std::string> input_desktop_name() const override;

  bool lock_screen_in_front() override;
  bool sign_in_box_in_front() override;
  std::optional<CursorPoint> cursor_position() override { return system_->cursor_position(); }
  bool foreground_is_elevated() override { return elevation_.foreground_is_elevated(); }
  PanelState brightness_state() const override { return brightness_.panel_state(); }

 private:
  using Follow = SinkFollowState;

  PlanOutcome play(std::span<const input::InputStep> steps);
  std::expected<std::size_t, std::string> send_logged(std::span<const input::InputStep> steps, bool unlock_keys);

  std::unique_ptr<SinkSystem> system_;
  LogSink log_;
  ElevationProbe elevation_;
  BrightnessWorker brightness_;
  std::optional<Follow> follow_;
};

}  // namespace hoplark::host
