// The Linux stand-in for SendInput: a SinkSystem whose records are kept and
// applied to the synthetic screen (the pointer's position and its held
// buttons), so input shows up in the pictures, and the sink over it, which
// answers as the standalone host's sink does: typing as Unicode, the lock
// state unknown, no desktop to follow, nothing elevated.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "base/log.h"
#include "input/input_sink.h"
#include "input/system_sink.h"
#include "send/native_input.h"
#include "synthetic_desktop/posix/synthetic_screen.h"

namespace hoplark::host {

// The records the stand-in played, newest last, shared with whoever watches
// (tests, the benchmark). Records of typed text hold its characters, so the
// storage is wiped and only the latest kKept are kept.
class InputRecord {
 public:
  static constexpr std::size_t kKept = 4'096;

  void add(std::span<const input::NativeInput> records);
  input::NativeInputs records() const;
  // Records played since the start, including those no longer kept.
  std::size_t total() const;
  // Waits until `total()` reaches n; false when the limit passed first.
  bool wait_for_total(std::size_t n, std::chrono::milliseconds limit) const;
  // Called on the input thread for every record as it is played.
  void set_observer(std::function<void(const input::NativeInput&)> observer);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  input::NativeInputs kept_;
  std::size_t total_ = 0;
  std::function<void(const input::NativeInput&)> observer_;
};

// The synthetic screen behind the sink seam. It takes every record; it has
// no lock, keyboard layout, session, desktops or windows in front, and reads
// no typed text at a pace, so it never pauses after it.
class SyntheticSinkSystem final : public SinkSystem {
 public:
  SyntheticSinkSystem(std::shared_ptr<SyntheticScreen> screen, std::shared_ptr<InputRecord> record);

  input::ScreenMetrics screen_metrics() override;
  SentRecords send_input_records(std::span<const input::NativeInput> records) override;
  void pause_after_text() override {}
  // Nothing to lock: the lock marker passes without a line.
  std::expected<std::optional<std::string>, std::string> lock_workstation() override {
    return std::optional<std::string>();
  }
  std::optional<std::uint64_t> foreground_layout() override { return std::nullopt; }
  bool caps_lock_on() override { return false; }
  std::expected<SessionInfo, std::string> session_info() override;
  std::expected<FollowedDesktop, std::string> follow_input_desktop() override;
  std::optional<std::string> foreground_image_path() override { return std::nullopt; }
  std::optional<FocusedElement> focused_element() override { return std::nullopt; }
  std::optional<std::string> logon_ui_path() override { return std::nullopt; }
  std::optional<std::string> lock_app_path() override { return std::nullopt; }
  std::optional<CursorPoint> cursor_position() override;

 private:
  void apply(const input::NativeInput& record);

  std::shared_ptr<SyntheticScreen> screen_;
  std::shared_ptr<InputRecord> record_;
};

class SyntheticInputSink final : public InputSink {
 public:
  SyntheticInputSink(std::shared_ptr<SyntheticScreen> screen, std::shared_ptr<InputRecord> record);

  std::expected<std::size_t, std::string> send(std::span<const input::InputStep> steps) override;
  std::expected<std::size_t, std::string> send_unlock_keys(std::span<const input::InputStep> steps) override;
  std::optional<std::string> send_and_release(std::span<const input::InputStep> steps) override;

  TypingMode typing_mode() override { return TypingMode::Unicode; }
  LockState lock_state() override { return LockState::Unknown; }
  bool follow_input_desktop() override { return false; }
  bool follows_input_desktop() const override { return false; }
  std::optional<std::string> input_desktop_name() const override { return std::nullopt; }
  bool lock_screen_in_front() override { return false; }
  bool sign_in_box_in_front() override { return false; }
  std::optional<CursorPoint> cursor_position() override { return system_.cursor_position(); }
  bool foreground_is_elevated() override { return false; }
  // The synthetic screen has no panel.
  PanelState brightness_state() const override { return PanelState::Unsupported; }

 private:
  SyntheticSinkSystem system_;
};

// The standalone host's input-sink opener on Linux: a sink on `screen`, the
// one the capture draws; `record` (made when none is given) keeps what it
// played.
InputSinkOpener open_synthetic_input_sink(std::shared_ptr<SyntheticScreen> screen,
                                          std::shared_ptr<InputRecord> record = nullptr);

}  // namespace hoplark::host
