/*
 * Plays batches of input steps against a SinkSystem and builds the system-backed input sink over
 * it. play_input_plan splits the steps into chunks: it sends records, pauses after typed text,
 * forwards brightness steps and locks the PC, and stops at the first partial send or failed lock.
 * play_input_plan_and_release adds the releases a partial send leaves owed. SystemInputSink uses
 * both. When it follows the input desktop, it hands the unsent rest back to the caller, tracks the
 * desktop name and the keyboard layout, and logs repeated failures once until a success clears
 * them. Without following, it answers Unicode typing, an unknown lock state and nothing in front.
 */
#include "input/system_sink.h"

#include <fmt/format.h>

#include "send/plan.h"
#include "send/release.h"

namespace hoplark::host {

namespace {

constexpr std::string_view kLogonUi = "LogonUI.exe";
constexpr std::string_view kLockApp = "LockApp.exe";

}  // namespace

PlanOutcome play_input_plan(SinkSystem& system, std::span<const input::InputStep> steps,
                            const std::function<void(bool up)>& brightness,
                            const std::function<void(const std::string&)>& locked) {
  // An empty batch ends before the screen metrics are read.
  if (steps.empty()) return PlanDone{};
  // Read once per batch; every chunk converts with these metrics, and a partial outcome carries
  // them so that its releases use them too.
  const auto metrics = system.screen_metrics();
  for (const auto& chunk : input::plan_steps(steps)) {
    switch (chunk.kind) {
      case input::ChunkKind::Send: {
        // A Send chunk covers the half-open range of steps from `from` to `to`.
        auto part = steps.subspan(chunk.from, chunk.to - chunk.from);
        auto records = input::to_native_inputs(part, metrics);
        // Steps that make no records send nothing and get no pause.
        if (records.empty()) break;
        auto sent = system.send_input_records(records);
        if (sent.taken < records.size()) {
          // The count of leading steps whose records all went out; the chunks after this one are
          // never played.
          return PlanPartial{chunk.from + input::steps_covered(part, sent.taken), sent.taken, records.size(),
                             sent.error, metrics};
        }
        // The pause happens only after a chunk was taken whole.
        if (chunk.pause_after()) system.pause_after_text();
        break;
      }
      case input::ChunkKind::Brightness:
        brightness(chunk.up());
        break;
      case input::ChunkKind::Lock: {
        auto done = system.lock_workstation();
        // A failed lock ends the batch at once, and the chunks after it are dropped.
        if (!done) return PlanFailed{std::move(done.error())};
        // A lock with no text to log passes silently.
        if (*done) locked(**done);
        break;
      }
    }
  }
  return PlanDone{};
}

std::optional<std::string> play_input_plan_and_release(SinkSystem& system, std::span<const input::InputStep> steps,
                                                       const std::function<void(bool up)>& brightness,
                                                       const std::function<void(const std::string&)>& locked) {
  auto outcome = play_input_plan(system, steps, brightness, locked);
  // A failed lock is reported without any releases.
  if (auto* failed = std::get_if<PlanFailed>(&outcome)) return std::move(failed->text);
  auto* partial = std::get_if<PlanPartial>(&outcome);
  if (partial == nullptr) return std::nullopt;
  // The keys that the sent prefix left held and that the unsent rest would have released, turned
  // into release steps.
  auto ups = input::still_held(steps.first(partial->sent_steps), steps.subspan(partial->sent_steps));
  auto records = input::to_native_inputs(ups, partial->metrics);
  std::uint32_t ups_taken = 0;
  // The releases go in a single call; when they are empty, the report shows 0 of 0 taken.
  if (!records.empty()) ups_taken = system.send_input_records(records).taken;
  return input::release_report(partial->taken, partial->total, partial->error, ups_taken, records.size());
}

std::string keyboard_layout_line(std::optional<std::uint64_t> layout, bool caps_lock) {
  // Pads the handle to at least eight hex digits, so 0x1234 prints as "keyboard layout:
  // 0x00001234, caps lock off".
  return fmt::format("keyboard layout: {}, caps lock {}", layout ? fmt::format("0x{:08x}", *layout) : "none",
                     caps_lock ? "on" : "off");
}

std::optional<std::uint64_t> usable_layout(std::optional<std::uint64_t> handle) {
  if (!handle || *handle == 0 || *handle == ~std::uint64_t{0}) return std::nullopt;
  return handle;
}

TypingMode typing_mode_for(const std::optional<std::string>& desktop, std::optional<std::uint64_t> layout,
                           bool caps_lock) {
  // A missing desktop name is passed as an empty string; a none answer means US keys do not apply,
  // and true means caps lock is on.
  auto us = is_winlogon_with_us_layout(desktop.value_or(""), layout, caps_lock);
  if (!us) return TypingMode::Unicode;
  return *us ? TypingMode::UsKeysCapsLock : TypingMode::UsKeys;
}

SystemInputSink::SystemInputSink(std::unique_ptr<SinkSystem> system, LogSink log, bool follows, WmiConnect wmi,
                                 std::shared_ptr<const ProcessFacts> facts)
    : system_(std::move(system)),
      log_(log),
      elevation_(log, std::move(facts)),
      brightness_(BrightnessWorker::start(log, std::move(wmi))) {
  // follow_ must exist before follow_input_desktop runs, because that call returns early without
  // it; the call reads the first desktop name.
  if (follows) {
    follow_.emplace();
    follow_input_desktop();
  }
}

PlanOutcome SystemInputSink::play(std::span<const input::InputStep> steps) {
  return play_input_plan(
      *system_, steps, [this](bool up) { brightness_.send(up); }, [this](const std::string& text) { log_(text); });
}

std::expected<std::size_t, std::string> SystemInputSink::send_logged(std::span<const input::InputStep> steps,
                                                                     bool unlock_keys) {
  // The standalone host's sink has no desktop to follow, so nobody could send
  // the rest later: it releases what the sent part left held and answers the
  // release report as its error.
  if (!follow_) {
    if (auto report = send_and_release(steps)) return std::unexpected(std::move(*report));
    return steps.size();
  }
  // With following, a partial send is logged and only the count of steps that went out is
  // answered, so the caller can send the rest later.
  auto outcome = play(steps);
  if (auto* failed = std::get_if<PlanFailed>(&outcome)) return std::unexpected(std::move(failed->text));
  if (auto* partial = std::get_if<PlanPartial>(&outcome)) {
    if (unlock_keys) {
      // For unlock keys the log gives only the error, never the taken and total counts.
      log_(fmt::format("SendInput took part of the unlock's keys (error {})", partial->error));
    } else {
      log_(fmt::format("SendInput took {} of {} inputs (error {})", partial->taken, partial->total, partial->error));
    }
    return partial->sent_steps;
  }
  return steps.size();
}

std::expected<std::size_t, std::string> SystemInputSink::send(std::span<const input::InputStep> steps) {
  return send_logged(steps, false);
}

std::expected<std::size_t, std::string> SystemInputSink::send_unlock_keys(std::span<const input::InputStep> steps) {
  return send_logged(steps, true);
}

std::optional<std::string> SystemInputSink::send_and_release(std::span<const input::InputStep> steps) {
  return play_input_plan_and_release(
      *system_, steps, [this](bool up) { brightness_.send(up); }, [this](const std::string& text) { log_(text); });
}

TypingMode SystemInputSink::typing_mode() {
  if (!follow_) return TypingMode::Unicode;
  // Refreshes the desktop name first, so the mode below is chosen for the desktop in front now.
  follow_input_desktop();
  auto layout = usable_layout(system_->foreground_layout());
  bool caps = system_->caps_lock_on();
  // Logs the layout line the first time and then only when the layout or caps lock changes.
  if (!follow_->layout_logged || follow_->layout != layout || follow_->caps_logged != caps) {
    log_(keyboard_layout_line(layout, caps));
    follow_->layout_logged = true;
    follow_->layout = layout;
    follow_->caps_logged = caps;
  }
  return typing_mode_for(follow_->desktop, layout, caps);
}

LockState SystemInputSink::lock_state() {
  if (!follow_) return LockState::Unknown;
  auto info = system_->session_info();
  if (!info) {
    // A failed read counts as unlocked and is logged once, until a successful read clears the
    // flag.
    if (!follow_->lock_failure_logged) {
      log_(fmt::format("lock: could not be read ({}): read as unlocked", info.error()));
      follow_->lock_failure_logged = true;
    }
    return LockState::Unlocked;
  }
  follow_->lock_failure_logged = false;
  return session_lock_state(*info);
}

bool SystemInputSink::follow_input_desktop() {
  if (!follow_) return false;
  auto followed = system_->follow_input_desktop();
  if (!followed) {
    // Clears the name, so input_desktop_name answers none until a follow succeeds again.
    follow_->desktop.reset();
    if (!follow_->follow_failure_logged) {
      log_(fmt::format("input: the input desktop could not be followed ({})", followed.error()));
      follow_->follow_failure_logged = true;
    }
    return false;
  }
  follow_->desktop = std::move(followed->name);
  follow_->follow_failure_logged = false;
  // True only when the follow moved to another desktop.
  return followed->switched;
}

std::optional<std::string> SystemInputSink::input_desktop_name() const {
  if (!follow_) return std::nullopt;
  return follow_->desktop;
}

bool SystemInputSink::lock_screen_in_front() {
  if (!follow_) return false;
  // Compares the image of the window in front with the system's LockApp path and name.
  return is_system_app_image(system_->foreground_image_path(), system_->lock_app_path(), kLockApp);
}

bool SystemInputSink::sign_in_box_in_front() {
  if (!follow_) return false;
  // Read once, so both checks below compare against the same LogonUI path.
  auto logon_ui = system_->logon_ui_path();
  if (!is_system_app_image(system_->foreground_image_path(), logon_ui, kLogonUi)) return false;
  auto focused = system_->focused_element();
  // The window in front and the focused element must both belong to LogonUI, and the element must
  // be a password field.
  return focused && focused->is_password && is_system_app_image(focused->image_path, logon_ui, kLogonUi);
}

}  // namespace hoplark::host
