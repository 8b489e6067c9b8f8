/*
 * Plays input records on a synthetic screen instead of the system: mouse records move its pointer
 * and press or release its three buttons, and every record, keyboard ones included, is kept in a
 * shared InputRecord that watchers can read, count, wait on or observe. SyntheticSinkSystem takes
 * each batch whole and has no session or desktops, and SyntheticInputSink routes every send
 * through play_input_plan_and_release over it. open_synthetic_input_sink wraps both in an opener
 * that shares one screen and one record across every sink it opens.
 */
#include "input/posix/synthetic_input_sink.h"

#include <fmt/format.h>

namespace hoplark::host {

namespace {

// A coordinate of an absolute move (0..65,535 across the screen) back to the
// pixel whose centre it names.
std::int32_t pixel_of(std::int32_t absolute, std::uint32_t side) {
  // Widened to 64 bits so the product cannot overflow; for example 32,768 on a side of 1,920 gives
  // 32,768 × 1,920 / 65,536 = 960.
  return static_cast<std::int32_t>(static_cast<std::int64_t>(absolute) * side / 65'536);
}

}  // namespace

// The observer is copied under the lock and called after it is released, so an observer may call
// records() or total() without deadlocking on the non-recursive mutex.
void InputRecord::add(std::span<const input::NativeInput> records) {
  std::function<void(const input::NativeInput&)> observer;
  {
    std::lock_guard lock(mu_);
    // Drops the oldest kept records by the amount the batch overflows, but never more than are
    // kept; with 4,000 kept and 200 added, 104 go and 4,096 remain.
    if (kept_.size() + records.size() > kKept) {
      auto drop = std::min(kept_.size(), kept_.size() + records.size() - kKept);
      kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    kept_.insert(kept_.end(), records.begin(), records.end());
    // Counts every record, including ones the trim above already let go.
    total_ += records.size();
    observer = observer_;
  }
  // Notified after the lock is released, so woken waiters can take the mutex at once.
  cv_.notify_all();
  if (observer) {
    for (const auto& r : records) observer(r);
  }
}

input::NativeInputs InputRecord::records() const {
  std::lock_guard lock(mu_);
  return kept_;
}

std::size_t InputRecord::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

bool InputRecord::wait_for_total(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate form rechecks the total after every wakeup; at the limit it answers whatever the
  // predicate gives then.
  return cv_.wait_for(lock, limit, [&] { return total_ >= n; });
}

void InputRecord::set_observer(std::function<void(const input::NativeInput&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

SyntheticSinkSystem::SyntheticSinkSystem(std::shared_ptr<SyntheticScreen> screen, std::shared_ptr<InputRecord> record)
    : screen_(std::move(screen)), record_(std::move(record)) {}

input::ScreenMetrics SyntheticSinkSystem::screen_metrics() {
  return {screen_->width(), screen_->height(), false};
}

// Each record is applied before it is recorded, so an observer sees it already on the screen; the
// answer always claims every record taken with error 0, so plans on this system never end partial.
SentRecords SyntheticSinkSystem::send_input_records(std::span<const input::NativeInput> records) {
  for (const auto& r : records) apply(r);
  record_->add(records);
  return {static_cast<std::uint32_t>(records.size()), 0};
}

std::expected<SessionInfo, std::string> SyntheticSinkSystem::session_info() {
  return std::unexpected("the synthetic screen has no session");
}

std::expected<FollowedDesktop, std::string> SyntheticSinkSystem::follow_input_desktop() {
  return std::unexpected("the synthetic screen has no desktops");
}

void SyntheticSinkSystem::apply(const input::NativeInput& record) {
  // Keyboard records are only recorded, never applied.
  if (record.tag != input::NativeInput::kMouse) return;
  auto flags = record.mouse.flags;
  // Only absolute moves reposition the pointer; relative moves leave it where it is.
  if ((flags & input::kMouseMove) && (flags & input::kMouseAbsolute)) {
    screen_->move_pointer({pixel_of(record.mouse.dx, screen_->width()), pixel_of(record.mouse.dy, screen_->height())});
  }
  // When one record carries both a Down and an Up for a button, the Up is applied second, so the
  // button ends released.
  if (flags & input::kMouseLeftDown) screen_->set_button(0, true);
  if (flags & input::kMouseLeftUp) screen_->set_button(0, false);
  if (flags & input::kMouseRightDown) screen_->set_button(1, true);
  if (flags & input::kMouseRightUp) screen_->set_button(1, false);
  if (flags & input::kMouseMiddleDown) screen_->set_button(2, true);
  if (flags & input::kMouseMiddleUp) screen_->set_button(2, false);
}

std::optional<CursorPoint> SyntheticSinkSystem::cursor_position() {
  auto p = screen_->pointer();
  // Always has a value, because the screen always knows its pointer.
  return CursorPoint{p.x, p.y};
}

SyntheticInputSink::SyntheticInputSink(std::shared_ptr<SyntheticScreen> screen, std::shared_ptr<InputRecord> record)
    : system_(std::move(screen), std::move(record)) {}

std::expected<std::size_t, std::string> SyntheticInputSink::send(std::span<const input::InputStep> steps) {
  // A partial send is already released inside send_and_release, so its report becomes the error;
  // otherwise every step counts as sent.
  if (auto report = send_and_release(steps)) return std::unexpected(std::move(*report));
  return steps.size();
}

std::expected<std::size_t, std::string> SyntheticInputSink::send_unlock_keys(std::span<const input::InputStep> steps) {
  return send(steps);
}

std::optional<std::string> SyntheticInputSink::send_and_release(std::span<const input::InputStep> steps) {
  // No panel, so brightness keys do nothing; a lock never has a line to give.
  return play_input_plan_and_release(
      system_, steps, [](bool) {}, [](const std::string&) {});
}

InputSinkOpener open_synthetic_input_sink(std::shared_ptr<SyntheticScreen> screen,
                                          std::shared_ptr<InputRecord> record) {
  // A record is made here when none is given, so every sink has one to write to.
  if (!record) record = std::make_shared<InputRecord>();
  // The lambda holds shared pointers, so each sink it opens plays on the same screen and adds to
  // the same record.
  return [screen = std::move(screen), record = std::move(record)](LogSink log) -> Result<std::unique_ptr<InputSink>> {
    log("input: a stand-in that plays input on the synthetic screen (this build has no SendInput)");
    return std::make_unique<SyntheticInputSink>(screen, record);
  };
}

}  // namespace hoplark::host
