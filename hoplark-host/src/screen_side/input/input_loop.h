// The state of the engine's input thread once the picture's geometry is
// known: it turns phone messages into input steps and plays them through the
// input sink, keeps the phone told where the pointer is, whether the PC is
// locked and whether the window in front takes input, drops input meant for
// a desktop the phone has not seen, releases held buttons when asked, and
// runs the unlock sequence. Everything runs on the input thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "input/input_sink.h"
#include "input/message_steps.h"
#include "input/unlock.h"
#include "outbound/outbound.h"
#include "picture/screen_geometry.h"
#include "picture/shown_desktop.h"
#include "timing/timing.h"
#include "wire/phone.h"

namespace hoplark::host {

class InputLoop final : private UnlockSeat {
 public:
  // The lock state and the window in front are checked this often.
  static constexpr std::chrono::milliseconds kCheckEvery{500};
  // While an unlock is under way the thread passes at least this often.
  static constexpr std::chrono::milliseconds kUnlockPass{50};

  // Tells the phone at once whether the window in front takes input.
  InputLoop(std::unique_ptr<InputSink> sink, ScreenGeometry geometry, OutQueue out, LogSink log,
            std::shared_ptr<ShownDesktopSlot> shown_desktop = nullptr);

  void handle(wire::PhoneMsg msg, MonoTime now);
  // One pass of the thread's duties, after every batch and every wait.
  void tick(MonoTime now);
  // Until when the thread may sleep, unless a message comes first.
  MonoTime next_deadline(MonoTime now) const;
  // Releases the pointer buttons held (on a let-go request and on stop).
  void release_held();
  // A new picture geometry: a pointer report in its terms is due at once.
  void set_geometry(const ScreenGeometry& geometry);

  // The report of a send that did not go out whole; none when it did.
  std::optional<std::string> send_steps(std::span<const input::InputStep> steps);
  void report_pointer(MonoTime now);
  void report_lock_state(bool locked) override;
  void report_input_error(std::string_view text);

  const ScreenGeometry& geometry() const { return mapping_.geometry; }
  const std::optional<Unlock>& unlock() const { return unlock_; }
  std::uint64_t moves_of_desktop() const { return desktop_moves_; }
  InputSink& input_sink() { return *sink_; }

 private:
  // UnlockSeat
  InputSink& sink() override { return *sink_; }
  const LogSink& log() const override { return log_; }
  bool follow_input_desktop_counted() override;
  std::uint64_t desktop_moves() const override { return desktop_moves_; }
  TypingMode refresh_typing_mode() override;
  MessageSteps steps_without_cursor(const wire::PhoneMsg& msg) override;

  void play(const input::Steps& steps);
  void push_event(const Json& event);
  void log_dropped_lines();
  void check(MonoTime now);

  MappingState mapping_;
  std::unique_ptr<InputSink> sink_;
  std::optional<Unlock> unlock_;
  std::optional<MonoTime> pointer_report_due_;
  std::optional<MonoTime> next_check_;
  timing::FollowUpWindow follow_up_;
  OutQueue out_;
  LogSink log_;
  std::shared_ptr<ShownDesktopSlot> shown_desktop_;
  std::uint64_t desktop_moves_ = 0;
  std::uint32_t dropped_lines_ = 0;
  bool report_now_ = true;
  bool elevated_notice_ = false;
  std::optional<bool> reported_lock_;
};

// The text of an input refusal for the log: a single character named by
// "unknown key " or "unknown media key " becomes "<1 char>", so typed text
// never reaches the log.
std::string describe_input(std::string_view text);

}  // namespace hoplark::host
