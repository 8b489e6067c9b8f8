/*
 * Checks how the brightness code picks the next panel level, how it turns WMI results into errors
 * and percents, and how BrightnessWorker runs keys against a panel on its own thread. The worker
 * is given a connect function and a manual clock. FakePanel keeps the shared state under one
 * mutex, FakeSession reads and sets that state, and connect_to hands out sessions and can block at
 * a gate so a test can queue keys while the worker is stuck. The log lines are the main thing
 * checked; each read moves the clock 3 ms, which is where the durations in the expected lines come
 * from.
 */
#include "input/brightness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "host_testing/core_fixture.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

TEST(BrightnessLevelTest, KeysStepThroughTheSeventeenTargets) {
  // The seventeen targets are sixteenths of 100 rounded half up: 6.25 gives 6, 12.5 gives 13 and
  // 18.75 gives 19. With no levels listed, the steps land on exactly these values.
  const std::vector<int> targets = {0, 6, 13, 19, 25, 31, 38, 44, 50, 56, 63, 69, 75, 81, 88, 94, 100};
  // The walk stops when the function returns no value, which happens at 100 going up and at 0
  // going down.
  std::vector<int> up = {0};
  while (auto next = next_brightness_level(static_cast<std::uint8_t>(up.back()), {}, true)) up.push_back(*next);
  EXPECT_EQ(up, targets);
  std::vector<int> down = {100};
  while (auto next = next_brightness_level(static_cast<std::uint8_t>(down.back()), {}, false)) down.push_back(*next);
  EXPECT_EQ(down, std::vector<int>(targets.rbegin(), targets.rend()));
}

TEST(BrightnessLevelTest, ListedLevels) {
  struct Case {
    int current;
    std::vector<std::uint8_t> levels;
    bool up;
    std::optional<int> want;
  };
  std::vector<std::uint8_t> all(101);
  for (int i = 0; i <= 100; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::vector<std::uint8_t> quarters = {0, 25, 50, 75, 100};
  // The expectations fit a step from the target nearest the reading. 51 is nearest 50, so down
  // gives 44. 10 is nearer 13 than 6, so up aims at 19, and the closest listed level at or past
  // it, 20, wins over 13.
  const std::vector<Case> cases = {
      {50, all, true, 56},
      {50, all, false, 44},
      {51, all, true, 56},
      {51, all, false, 44},
      {100, all, true, {}},
      {0, all, false, {}},
      {50, quarters, true, 75},
      {50, quarters, false, 25},
      {30, {0, 100}, true, 100},
      {30, {0, 100}, false, 0},
      {100, {}, true, {}},
      {0, {}, false, {}},
      // No level at the target or past it: the farthest one short of it.
      {50, {40, 51, 53}, true, 53},
      {50, {45, 49}, false, 45},
      // Levels and a current reading above 100 count as 100.
      {200, {}, false, 94},
      {90, {120}, true, 100},
      {100, {120, 255}, true, {}},
      // Unsorted lists.
      {10, {100, 20, 13, 30}, true, 20},
      {60, {10, 55, 30, 50}, false, 55},
  };
  for (const auto& c : cases) {
    auto got = next_brightness_level(static_cast<std::uint8_t>(c.current), c.levels, c.up);
    // Converted so that it compares with the int expectation and prints as a number.
    std::optional<int> got_int = got ? std::optional<int>(*got) : std::nullopt;
    EXPECT_EQ(got_int, c.want) << c.current << (c.up ? " up" : " down") << " over " << c.levels.size() << " levels";
  }
}

TEST(BrightnessLevelTest, WmiReadingsAndErrors) {
  // A failed call is written as the call name, then failed, then the code in upper-case hex. The
  // same ExecQuery call yields Other or NoPanel depending only on its code.
  EXPECT_EQ(wmi_call_failed("ExecQuery", 0x80041003),
            (WmiError{WmiError::Kind::Other, "ExecQuery failed (0x80041003)"}));
  EXPECT_EQ(wmi_call_failed("ExecQuery", 0x8004100C).kind, WmiError::Kind::NoPanel);
  EXPECT_EQ(wmi_call_failed("GetObject(WmiMonitorBrightnessMethods)", 0x80041010),
            (WmiError{WmiError::Kind::NoPanel, "GetObject(WmiMonitorBrightnessMethods) failed (0x80041010)"}));
  const WmiError not_a_number{WmiError::Kind::Other, "CurrentBrightness is not a number"};
  // Readings up to 255 are clamped to 100. From 256 on, or with no value at all, the result is the
  // not-a-number error.
  EXPECT_EQ(current_brightness_percent(42), 42);
  EXPECT_EQ(current_brightness_percent(120), 100);
  EXPECT_EQ(current_brightness_percent(255), 100);
  EXPECT_EQ(current_brightness_percent(256), std::unexpected(not_a_number));
  EXPECT_EQ(current_brightness_percent(300), std::unexpected(not_a_number));
  EXPECT_EQ(current_brightness_percent(std::nullopt), std::unexpected(not_a_number));
}

// A panel behind WMI, shared with the worker's thread. Every read takes 3 ms
// of the manual clock; connecting can be held at a gate.
struct FakePanel {
  // Guards every field below, since both the worker's thread and the test touch them.
  std::mutex mu;
  std::condition_variable cv;
  std::uint8_t current = 50;
  std::vector<std::uint8_t> levels;
  std::optional<WmiError> read_error;
  std::optional<WmiError> connect_error;
  std::vector<std::uint8_t> set_calls;
  // Counts every connect attempt, including those that fail with connect_error.
  int connects = 0;
  // Number of live FakeSession objects. A failed connect never raises it, and each session's
  // destructor lowers it.
  int open_sessions = 0;
  bool gate_open = true;
  // True while a connect call is blocked at the closed gate, so a test can wait until the worker
  // is stuck there.
  bool waiting_at_gate = false;
  // Shared with the worker, so the 3 ms that each read adds shows up in its logged durations.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  void open_gate() {
    std::lock_guard lock(mu);
    gate_open = true;
    cv.notify_all();
  }
  template <class P>
  bool wait(P done) {
    std::unique_lock lock(mu);
    // The ten-second limit turns a condition that never comes true into a failed expectation
    // instead of a hung test.
    return cv.wait_for(lock, 10s, done);
  }
};

class FakeSession final : public WmiSession {
 public:
  explicit FakeSession(std::shared_ptr<FakePanel> panel) : panel_(std::move(panel)) {}
  // Notifies so that waits on open_sessions wake up when the worker drops its session.
  ~FakeSession() override {
    std::lock_guard lock(panel_->mu);
    --panel_->open_sessions;
    panel_->cv.notify_all();
  }
  std::expected<PanelReading, WmiError> read_panel_brightness() override {
    // The clock moves on every read, failed or not, so an error line after a read also shows 3 ms.
    panel_->clock->advance(3ms);
    std::lock_guard lock(panel_->mu);
    if (panel_->read_error) return std::unexpected(*panel_->read_error);
    return PanelReading{panel_->current, panel_->levels};
  }
  std::expected<void, WmiError> set_panel_brightness(std::uint8_t percent) override {
    std::lock_guard lock(panel_->mu);
    panel_->set_calls.push_back(percent);
    // Updating current makes the next read start from the value just set, which is how 50 goes to
    // 56 and then back to 50.
    panel_->current = percent;
    return {};
  }

 private:
  std::shared_ptr<FakePanel> panel_;
};

WmiConnect connect_to(const std::shared_ptr<FakePanel>& panel) {
  return [panel]() -> std::expected<std::unique_ptr<WmiSession>, WmiError> {
    std::unique_lock lock(panel->mu);
    panel->waiting_at_gate = true;
    panel->cv.notify_all();
    // Blocks until open_gate is called. With the gate open from the start, the wait returns at
    // once.
    panel->cv.wait(lock, [&] { return panel->gate_open; });
    panel->waiting_at_gate = false;
    ++panel->connects;
    // A connect error leaves open_sessions alone, so there is no FakeSession to close.
    if (panel->connect_error) return std::unexpected(*panel->connect_error);
    ++panel->open_sessions;
    return std::make_unique<FakeSession>(panel);
  };
}

class BrightnessWorkerTest : public ::testing::Test {
 protected:
  BrightnessWorker start() { return BrightnessWorker::start(log_.sink(), connect_to(panel_), panel_->clock); }
  // Ends the worker and waits until its thread let go of the panel.
  void finish(BrightnessWorker worker) {
    { auto gone = std::move(worker); }
    // The worker was destroyed in the block above, but its thread may still hold a session. This
    // waits until open_sessions reaches zero.
    EXPECT_TRUE(panel_->wait([&] { return panel_->open_sessions == 0; }));
  }

  host_testing::CoreLog log_;
  std::shared_ptr<FakePanel> panel_ = std::make_shared<FakePanel>();
};

TEST_F(BrightnessWorkerTest, ProbeThenKeysStepThePanel) {
  auto worker = start();
  ASSERT_TRUE(log_.wait_for("", 1));
  EXPECT_EQ(worker.panel_state(), PanelState::Ready);
  worker.send(true);
  worker.send(false);
  worker.send(false);
  ASSERT_TRUE(log_.wait_for("", 4));
  {
    std::lock_guard lock(panel_->mu);
    // Changed behind the worker's back, so the next key finds the panel at the top. It logs
    // already and sets nothing, which leaves three set calls.
    panel_->current = 100;
  }
  worker.send(true);
  ASSERT_TRUE(log_.wait_for("", 5));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "brightness: the built-in panel is at 50 percent, 0 levels (3 ms)",
                              "brightness: 50 to 56 percent (3 ms)",
                              "brightness: 56 to 50 percent (3 ms)",
                              "brightness: 50 to 44 percent (3 ms)",
                              "brightness: at 100 percent already (3 ms)",
                          }));
  EXPECT_EQ(panel_->set_calls, (std::vector<std::uint8_t>{56, 50, 44}));
  EXPECT_EQ(panel_->connects, 1) << "the session stays open between keys";
  finish(std::move(worker));
}

TEST_F(BrightnessWorkerTest, APanelThatIsNotThereIsUnsupportedUntilARead) {
  // A NoPanel read failure makes the state Unsupported and closes the session.
  panel_->read_error = WmiError{WmiError::Kind::NoPanel, "no active panel"};
  auto worker = start();
  ASSERT_TRUE(log_.wait_for("", 1));
  EXPECT_EQ(worker.panel_state(), PanelState::Unsupported);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"brightness: none that Windows can set (no active panel, 3 ms)"}));
  EXPECT_TRUE(panel_->wait([&] { return panel_->open_sessions == 0; })) << "the failed session is closed";

  // Every key tries again, on a new session.
  {
    std::lock_guard lock(panel_->mu);
    panel_->read_error.reset();
    panel_->levels = {0, 25, 50, 75, 100};
  }
  worker.send(true);
  ASSERT_TRUE(log_.wait_for("", 2));
  EXPECT_EQ(log_.lines().back(), "brightness: 50 to 75 percent (3 ms)");
  EXPECT_EQ(worker.panel_state(), PanelState::Ready);
  // Two connects: the probe's failed session and the new one opened for the key.
  EXPECT_EQ(panel_->connects, 2);
  finish(std::move(worker));
}

TEST_F(BrightnessWorkerTest, OtherFailuresLeaveTheStateUnknown) {
  panel_->connect_error = WmiError{WmiError::Kind::Other, "ConnectServer(ROOT\\WMI) failed (0x80041003)"};
  auto worker = start();
  ASSERT_TRUE(log_.wait_for("", 1));
  EXPECT_EQ(worker.panel_state(), PanelState::Unknown);
  {
    std::lock_guard lock(panel_->mu);
    panel_->connect_error.reset();
    panel_->read_error = wmi_call_failed("ExecQuery", 0x80041003);
  }
  worker.send(false);
  ASSERT_TRUE(log_.wait_for("", 2));
  // The connect failure shows 0 ms because no read ran to move the clock; the failed read after it
  // shows 3 ms.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "brightness not known yet: ConnectServer(ROOT\\WMI) failed (0x80041003) (0 ms)",
                              "brightness not set: ExecQuery failed (0x80041003) (3 ms)",
                          }));
  // A failed read of kind Other leaves the state Unknown rather than Unsupported.
  EXPECT_EQ(worker.panel_state(), PanelState::Unknown);
  finish(std::move(worker));
}

TEST_F(BrightnessWorkerTest, AFullQueueDropsTheNewKey) {
  panel_->gate_open = false;
  auto worker = start();
  // The worker took the probe and waits at the gate; the queue is empty.
  ASSERT_TRUE(panel_->wait([&] { return panel_->waiting_at_gate; }));
  // The probe has already left the queue, so eight keys fit and the ninth is dropped at once,
  // which gives the first log line.
  for (int i = 0; i < 9; ++i) worker.send(true);
  ASSERT_TRUE(log_.wait_for("", 1));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"brightness: a key was dropped, 8 are waiting already"}));
  panel_->open_gate();
  ASSERT_TRUE(log_.wait_for("", 10));
  auto lines = log_.lines();
  // After the drop line and the probe, the eight keys step from 50 through 56, 63, 69, 75, 81, 88
  // and 94, so the last key goes from 94 to 100.
  EXPECT_EQ(lines[1], "brightness: the built-in panel is at 50 percent, 0 levels (3 ms)");
  EXPECT_EQ(lines[9], "brightness: 94 to 100 percent (3 ms)");
  EXPECT_EQ(panel_->set_calls.size(), 8u);
  finish(std::move(worker));
}

TEST_F(BrightnessWorkerTest, TheSessionsEndDropsWaitingKeys) {
  panel_->gate_open = false;
  auto worker = start();
  ASSERT_TRUE(panel_->wait([&] { return panel_->waiting_at_gate; }));
  worker.send(true);
  worker.send(false);
  worker.send(true);
  { auto gone = std::move(worker); }
  // The worker is already destroyed while its thread waits at the gate. Opening the gate lets the
  // probe run, and then the three queued keys are discarded without being sent.
  panel_->open_gate();
  ASSERT_TRUE(log_.wait_for("", 2));
  EXPECT_TRUE(panel_->wait([&] { return panel_->open_sessions == 0; }));
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "brightness: the built-in panel is at 50 percent, 0 levels (3 ms)",
                              "brightness: the session ended, so 3 keys still waiting were dropped",
                          }));
  EXPECT_TRUE(panel_->set_calls.empty());
}

TEST_F(BrightnessWorkerTest, AnIdleWorkerEndsWithItsSession) {
  auto worker = start();
  ASSERT_TRUE(log_.wait_for("", 1));
  finish(std::move(worker));
  // An idle worker logs only its probe and nothing when it shuts down.
  EXPECT_EQ(log_.lines().size(), 1u);
}

}  // namespace
}  // namespace hoplark::host
