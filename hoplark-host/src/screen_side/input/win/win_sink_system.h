// The Windows calls behind the input sink: SendInput, the pause on a
// high-resolution waitable timer, the keyboard layout and caps lock of the
// window in front, UI Automation's focused element, and the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "input/system_sink.h"

namespace hoplark::host::win {

// Widens each record to an INPUT and hands them to SendInput in one call;
// the INPUT array (typed text, a password) is wiped afterwards.
SentRecords send_input_records(std::span<const input::NativeInput> records);

// Waits 8 ms on a high-resolution waitable timer, or sleeps when none can be had.
void pause_after_text();

// The file name / the full Win32 path of a process's image.
std::optional<std::string> image_name_of_pid(std::uint32_t pid);
std::optional<std::string> image_path_of_pid(std::uint32_t pid);

// The element with the keyboard focus on the calling thread's desktop,
// through UI Automation with short time-outs, asked on a thread of its own
// that ends before the answer; none whenever anything fails.
std::optional<FocusedElement> focused_element();

// `follows`: the helper's sink, which runs as SYSTEM in the console session
// and locks under the signed-in user's token when it must.
class WinSinkSystem final : public SinkSystem {
 public:
  explicit WinSinkSystem(bool follows) : follows_(follows) {}

  input::ScreenMetrics screen_metrics() override;
  SentRecords send_input_records(std::span<const input::NativeInput> records) override {
    return win::send_input_records(records);
  }
  void pause_after_text() override { win::pause_after_text(); }
  std::expected<std::optional<std::string>, std::string> lock_workstation() override;
  std::optional<std::uint64_t> foreground_layout() override;
  bool caps_lock_on() override;
  std::expected<SessionInfo, std::string> session_info() override;
  std::expected<FollowedDesktop, std::string> follow_input_desktop() override;
  std::optional<std::string> foreground_image_path() override;
  std::optional<FocusedElement> focused_element() override { return win::focused_element(); }
  std::optional<std::string> logon_ui_path() override;
  std::optional<std::string> lock_app_path() override;
  std::optional<CursorPoint> cursor_position() override;

 private:
  bool follows_;
};

}  // namespace hoplark::host::win
