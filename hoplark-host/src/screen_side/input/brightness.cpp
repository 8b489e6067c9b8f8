/*
 * Steps the built-in panel's brightness through WMI on a detached worker thread. BrightnessWorker
 * is the sending handle: it pushes one-byte messages (down, up, probe) onto a bounded deque under
 * the shared mutex, and start queues a probe first. The worker takes one message at a time, opens
 * a WMI session when it has none, reads the panel, and then either reports it or moves it one step
 * using next_brightness_level, logging the outcome and its time. Ending the handle sets
 * session_ended and closes the sending side, so the worker drops whatever is left and exits
 * without the handle waiting on it.
 */
#include "input/brightness.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/runtime.h"

namespace hoplark::host {

namespace detail {
// What the sink's handle and the worker thread share.
struct BrightnessShared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::uint8_t> queue;  // at most kQueueCapacity messages
  bool sender_closed = false;
  // Set once the worker has ended or never started. After that, queue() refuses every message.
  bool receiver_gone = false;
  // Set to Ready after a read works, Unsupported on a NoPanel error, and Unknown on any other
  // error.
  PanelState panel = PanelState::Unknown;
  // Set before the sending end closes; the worker reads it after every message.
  std::atomic<bool> session_ended{false};
};
}  // namespace detail

namespace {

using detail::BrightnessShared;

constexpr std::uint8_t kDown = 0;
constexpr std::uint8_t kUp = 1;
constexpr std::uint8_t kProbe = 2;

constexpr std::uint32_t kWbemNotSupported = 0x8004100C;
constexpr std::uint32_t kWbemInvalidClass = 0x80041010;

void set_panel(BrightnessShared& s, PanelState state) {
  std::lock_guard lock(s.mu);
  s.panel = state;
}

// One message's work against the panel: the outcome's text, or the error.
std::expected<std::string, WmiError> serve(std::uint8_t message, std::unique_ptr<WmiSession>& session,
                                           const WmiConnect& connect, BrightnessShared& shared) {
  // A session is opened on first use and again after any failure, because the worker resets it on
  // error.
  if (!session) {
    auto opened = connect();
    if (!opened) return std::unexpected(std::move(opened.error()));
    session = std::move(*opened);
  }
  auto reading = session->read_panel_brightness();
  if (!reading) return std::unexpected(std::move(reading.error()));
  set_panel(shared, PanelState::Ready);
  if (message == kProbe) {
    return fmt::format("the built-in panel is at {} percent, {} levels", reading->current, reading->levels.size());
  }
  auto level = next_brightness_level(reading->current, reading->levels, message == kUp);
  // No level lies in that direction, as in stepping up from 100. This is reported as an outcome,
  // not an error, and nothing is set.
  if (!level) return fmt::format("at {} percent already", reading->current);
  if (auto set = session->set_panel_brightness(*level); !set) return std::unexpected(std::move(set.error()));
  return fmt::format("{} to {} percent", reading->current, *level);
}

// Empties the queue at the session's end, logging the keys it held.
void drop_waiting(BrightnessShared& shared, std::uint8_t taken, const LogSink& log) {
  // The message already taken off the queue counts as well, unless it is a probe. Probes are not
  // keys.
  std::size_t keys = taken == kProbe ? 0 : 1;
  {
    std::lock_guard lock(shared.mu);
    for (auto m : shared.queue) keys += m == kProbe ? 0 : 1;
    shared.queue.clear();
  }
  if (keys > 0) log(fmt::format("brightness: the session ended, so {} keys still waiting were dropped", keys));
}

void brightness_worker_main(const std::shared_ptr<BrightnessShared>& shared, const LogSink& log,
                            const WmiConnect& connect, const Clock& clock) {
  std::unique_ptr<WmiSession> session;
  for (;;) {
    std::uint8_t message = 0;
    {
      std::unique_lock lock(shared->mu);
      // Wakes on a message or on close. It leaves only when the sending side has closed and the
      // queue is empty.
      shared->cv.wait(lock, [&] { return !shared->queue.empty() || shared->sender_closed; });
      if (shared->queue.empty()) break;
      message = shared->queue.front();
      shared->queue.pop_front();
    }
    // end_session sets this flag before it closes the sender. So once the handle has ended, the
    // next message taken is dropped along with the rest instead of being served.
    if (shared->session_ended.load()) {
      drop_waiting(*shared, message, log);
      break;
    }
    auto started = clock.mono_now();
    auto outcome = serve(message, session, connect, *shared);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - started).count();
    if (outcome) {
      log(fmt::format("brightness: {} ({} ms)", *outcome, ms));
      continue;
    }
    // Any error drops the session so the next message connects afresh.
    session.reset();
    if (outcome.error().kind == WmiError::Kind::NoPanel) {
      set_panel(*shared, PanelState::Unsupported);
      log(fmt::format("brightness: none that Windows can set ({}, {} ms)", outcome.error().text, ms));
    } else {
      set_panel(*shared, PanelState::Unknown);
      log(fmt::format("brightness {}: {} ({} ms)", message == kProbe ? "not known yet" : "not set",
                      outcome.error().text, ms));
    }
  }
}

void mark_receiver_gone(BrightnessShared& shared) {
  std::lock_guard lock(shared.mu);
  shared.receiver_gone = true;
  // Cleared so nothing lingers. Later keys are refused and logged in queue().
  shared.queue.clear();
}

}  // namespace

// Only these two WBEM codes count as "no settable panel". Every other code is Other, which leaves
// the panel state Unknown rather than Unsupported.
WmiError wmi_call_failed(std::string_view step, std::uint32_t hresult) {
  auto kind =
      hresult == kWbemNotSupported || hresult == kWbemInvalidClass ? WmiError::Kind::NoPanel : WmiError::Kind::Other;
  return {kind, fmt::format("{} failed ({})", step, hex_code(hresult))};
}

// Values of 256 or more are refused, and 101 through 255 are clamped to 100. For example, 150
// gives 100.
std::expected<std::uint8_t, WmiError> current_brightness_percent(std::optional<std::uint32_t> value) {
  if (!value || *value >= 256)
    return std::unexpected(WmiError{WmiError::Kind::Other, "CurrentBrightness is not a number"});
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(*value, 100));
}

// Example: current 50 going up gives step (800+50)/100+1 = 9 and target (900+8)/16 = 56. With no
// levels, it scans 51 through 100 and picks the nearest at or past 56, which is 56. With levels
// {0,25,50,75,100} it picks 75. With {0,50,53} nothing reaches 56, so the fallback 53 is returned.
// Going up from 100 clamps the step to 16 and the target to 100, no level exceeds 100, and the
// result is nullopt.
std::optional<std::uint8_t> next_brightness_level(std::uint8_t current, std::span<const std::uint8_t> levels, bool up) {
  const int c = std::min<int>(current, 100);
  // c * 16 / 100 to the nearest whole step, halves up; then one step along.
  int step = std::clamp((c * 16 + 50) / 100 + (up ? 1 : -1), 0, 16);
  const int target = (step * 100 + 8) / 16;

  std::optional<int> best;      // nearest candidate past the target
  std::optional<int> fallback;  // farthest candidate short of it
  auto consider = [&](int level) {
    level = std::min(level, 100);
    if (up ? level <= c : level >= c) return;
    bool reaches = up ? level >= target : level <= target;
    if (reaches) {
      if (!best || (up ? level < *best : level > *best)) best = level;
    } else if (!fallback || (up ? level > *fallback : level < *fallback)) {
      fallback = level;
    }
  };
  if (levels.empty()) {
    for (int level = 0; level <= 100; ++level) consider(level);
  } else {
    for (auto level : levels) consider(level);
  }
  auto chosen = best ? best : fallback;
  if (!chosen) return std::nullopt;
  return static_cast<std::uint8_t>(*chosen);
}

// The thread owns its own copies of the shared state, the log, the connector and the clock, so it
// may outlive the handle. If creating the thread throws, the receiver is marked gone and the probe
// queued below is logged as dropped.
BrightnessWorker BrightnessWorker::start(LogSink log, WmiConnect connect, std::shared_ptr<const Clock> clock) {
  auto shared = std::make_shared<BrightnessShared>();
  try {
    // Not joined: dropping the handle must not wait for a WMI call.
    std::thread([shared, log, connect = std::move(connect), clock = std::move(clock)] {
      set_thread_name("hoplark-brightness");
      try {
        // Only std::exception is caught here. After a caught one, or a normal return, the receiver
        // is marked gone.
        brightness_worker_main(shared, log, connect, *clock);
      } catch (const std::exception& e) {
        log(fmt::format("brightness: its thread ended ({})", e.what()));
      }
      mark_receiver_gone(*shared);
    }).detach();
  } catch (const std::system_error& e) {
    log(fmt::format("brightness: its thread did not start ({})", e.code().message()));
    mark_receiver_gone(*shared);
  }
  BrightnessWorker worker(shared, std::move(log));
  // Queued first, so the panel state is learned before any key arrives.
  worker.queue(kProbe);
  return worker;
}

// Ends this handle's own session before taking over the other's.
BrightnessWorker& BrightnessWorker::operator=(BrightnessWorker&& other) noexcept {
  if (this != &other) {
    end_session();
    shared_ = std::move(other.shared_);
    log_ = std::move(other.log_);
  }
  return *this;
}

BrightnessWorker::~BrightnessWorker() {
  end_session();
}

// The flag is set before sender_closed, and notify_all wakes a worker waiting on an empty queue.
// Resetting the pointer makes every later call a no-op.
void BrightnessWorker::end_session() {
  if (!shared_) return;
  shared_->session_ended.exchange(true);
  {
    std::lock_guard lock(shared_->mu);
    shared_->sender_closed = true;
  }
  shared_->cv.notify_all();
  shared_.reset();
}

void BrightnessWorker::send(bool up) {
  queue(up ? kUp : kDown);
}

void BrightnessWorker::queue(std::uint8_t message) {
  if (!shared_) return;
  // The outcome is decided under the lock and logged only after the lock is released.
  enum { Queued, Full, Gone } result = Queued;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->receiver_gone) {
      result = Gone;
    } else if (shared_->queue.size() >= kQueueCapacity) {
      result = Full;
    } else {
      shared_->queue.push_back(message);
    }
  }
  if (result == Queued) {
    shared_->cv.notify_one();
  } else if (result == Full) {
    log_(fmt::format("brightness: a key was dropped, {} are waiting already", kQueueCapacity));
  } else {
    log_("brightness: a key was dropped, its thread has ended");
  }
}

PanelState BrightnessWorker::panel_state() const {
  // Once the handle has ended, the state is always Unknown.
  if (!shared_) return PanelState::Unknown;
  std::lock_guard lock(shared_->mu);
  return shared_->panel;
}

}  // namespace hoplark::host
