/*
 * Runs serve_service on a thread of its own with fakes for the service ports, the power requests
 * and the started core, and feeds it ServiceEvents through a channel, as the service's control
 * handler would. Record gathers the log lines, the port and core calls, and the power status reads
 * under one mutex, because the service's threads write them while the test reads them. Body wires
 * these pieces and joins the thread. The tests then compare the order of status reports and core
 * calls, the stop hints each step reports, how keep-awake reacts to power notices and status
 * changes, and how a failed core start ends the service.
 */
#include "service/service_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base_testing/condition.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::wait_for_condition;

// What the fakes saw, in order, under one lock.
struct Record {
  std::mutex mu;
  std::vector<std::string> lines;  // log lines
  std::vector<std::string> calls;  // ports and core calls
  int status_reads = 0;            // one per KeepAwake::apply
  // Takes the target vector so that a single lock guards both lines and calls, which keeps their
  // order consistent across threads.
  void add(std::vector<std::string>& to, std::string_view s) {
    std::lock_guard lock(mu);
    to.emplace_back(s);
  }
  bool has_line(std::string_view s) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
  int reads() {
    std::lock_guard lock(mu);
    return status_reads;
  }
};

class FakePower final : public PowerRequests {
 public:
  explicit FakePower(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  std::optional<std::uint32_t> create(const std::string&) override { return std::nullopt; }
  // Every read reports mains power at 90 percent, so keep-awake holds whenever its setting is on.
  // The count tells the tests how many applies the body has run.
  std::optional<PowerStatus> read_status() override {
    std::lock_guard lock(r_->mu);
    ++r_->status_reads;
    return PowerStatus{1, 0, 90};
  }
  std::optional<std::uint32_t> set() override { return std::nullopt; }
  std::optional<std::uint32_t> clear() override { return std::nullopt; }
  void close() override {}

 private:
  std::shared_ptr<Record> r_;
};

class FakePorts final : public ServiceBodyPorts {
 public:
  FakePorts(std::shared_ptr<Record> r, LogSink log) : r_(std::move(r)), log_(std::move(log)) {}
  void report_running() override { r_->add(r_->calls, "RUNNING"); }
  void report_stop_pending(std::chrono::milliseconds hint) override {
    r_->add(r_->calls, "STOP_PENDING " + std::to_string(hint.count()));
  }
  void report_error_event(const std::string& t) override { r_->add(r_->calls, "event: " + t); }
  void console_logon() override { r_->add(r_->calls, "logon"); }
  void console_refresh() override { r_->add(r_->calls, "refresh"); }
  // Each KeepAwake gets a fresh FakePower that shares this Record and the body's log, so its reads
  // and lines land with everything else.
  std::unique_ptr<KeepAwake> make_keep_awake(bool on) override {
    return std::make_unique<KeepAwake>(on, log_, std::make_unique<FakePower>(r_));
  }

 private:
  std::shared_ptr<Record> r_;
  LogSink log_;
};

// A started core whose status is a watch channel: change_status() bumps the value so subscribers
// see a change. reachable is atomic because the test flips it while the service thread reads it
// through keep_reachable().
class FakeStartedCore final : public StartedCore {
 public:
  FakeStartedCore(std::shared_ptr<Record> r, bool stop_hangs) : r_(std::move(r)), stop_hangs_(stop_hangs) {
    auto [tx, rx] = make_watch<int>(0);
    status_tx_.emplace(std::move(tx));
    status_rx_.emplace(std::move(rx));
  }
  std::atomic<bool> reachable{true};
  void change_status() { status_tx_->send(status_tx_->get() + 1); }

  bool keep_reachable() override { return reachable.load(); }
  void start_control_server() override { r_->add(r_->calls, "control server"); }
  // Each subscription gets its own copy of the receiver, and every call of the returned callable
  // yields its changed().
  StatusChanges subscribe_status() override {
    return [rx = *status_rx_]() mutable { return rx.changed(); };
  }
  // Records the call first. A hanging stop then waits until it is cancelled, so only the body's
  // own limit ends it.
  asio::awaitable<void> stop() override {
    r_->add(r_->calls, "core stop");
    if (stop_hangs_) co_await wait_until_cancelled();
  }

 private:
  std::shared_ptr<Record> r_;
  bool stop_hangs_;
  std::optional<WatchSender<int>> status_tx_;
  std::optional<WatchReceiver<int>> status_rx_;
};

// A core task that never finishes by itself, so a core reaches the body only through a
// CoreStartedEvent that the test sends.
asio::awaitable<void> core_never_starts() {
  co_await wait_until_cancelled();
}

// One service body on its own thread, as the service main thread runs it.
struct Body {
  // Members initialise in declaration order: rec before log, log before ports, and channel before
  // tx, each using the one above it.
  std::shared_ptr<Record> rec = std::make_shared<Record>();
  LogSink log = LogSink::forwarding([r = rec](std::string_view t) { r->add(r->lines, t); });
  FakePorts ports{rec, log};
  Runtime rt{2, 2};
  std::pair<Sender<ServiceEvent>, Receiver<ServiceEvent>> channel = make_channel<ServiceEvent>();
  Sender<ServiceEvent> tx = channel.first;
  std::optional<bool> failed;
  std::thread thread;

  // failed is written on the body's thread and read only after finish() has joined it.
  void start(CoreTask task = core_never_starts(), ServiceLimits limits = {}) {
    thread = std::thread([this, task = std::move(task), limits]() mutable {
      failed = serve_service(rt, std::move(task), channel.second, channel.first, ports, log, limits);
    });
  }
  void finish() {
    if (thread.joinable()) thread.join();
  }
  // Joining here matters because destroying a joinable std::thread terminates the program, for
  // example after a failed ASSERT returns early.
  ~Body() { finish(); }
  // Both lines appear only once a started core has been stopped, so their absence shows that no
  // core stop ran.
  bool core_lines_absent() {
    return !rec->has_line("the core stopped: no phone's session left, the link closed") &&
           !rec->has_line("the phone's session did not end within 2 s");
  }
};

TEST(ServiceBodyTest, AStopBeforeTheCoreStartsLogsNeitherCoreLine) {
  Body b;
  b.start();
  b.tx.send(PowerNotice{});  // nothing before the core: no request made
  b.tx.send(SessionNotice{true});
  b.tx.send(SessionNotice{false});
  b.tx.send(StopNotice{});
  b.finish();
  EXPECT_EQ(b.failed, false);
  // With no core, the session notices map to logon and refresh, and the stop reports only two
  // steps with no core stop. Reads stay 0 because no KeepAwake exists before a core.
  EXPECT_EQ(b.rec->calls,
            (std::vector<std::string>{"RUNNING", "logon", "refresh", "STOP_PENDING 5000", "STOP_PENDING 5000"}));
  EXPECT_EQ(b.rec->reads(), 0);
  EXPECT_TRUE(b.rec->has_line("stopping"));
  EXPECT_TRUE(b.core_lines_absent());
}

TEST(ServiceBodyTest, ACoreThatArrivesDuringTheStopIsStopped) {
  Body b;
  auto core = std::make_shared<FakeStartedCore>(b.rec, false);
  // Both events sit in the channel before the thread starts, so the body sees the stop first and
  // the core arrives during the stop.
  b.tx.send(StopNotice{});
  b.tx.send(CoreStartedEvent{core, {}});
  b.start();
  b.finish();
  // The control server never starts for a core that arrives during the stop, but the core is still
  // stopped within the StopCore step.
  EXPECT_EQ(b.rec->calls, (std::vector<std::string>{"RUNNING", "STOP_PENDING 5000", "STOP_PENDING 5000", "core stop",
                                                    "STOP_PENDING 5000"}));
  EXPECT_TRUE(b.rec->has_line("the core stopped: no phone's session left, the link closed"));
}

TEST(ServiceBodyTest, ACoreStopThatOverrunsItsLimitIsLoggedAndTheStopGoesOn) {
  Body b;
  auto core = std::make_shared<FakeStartedCore>(b.rec, true);
  b.start();
  b.tx.send(CoreStartedEvent{core, {}});
  b.tx.send(StopNotice{});
  b.finish();
  EXPECT_EQ(b.failed, false);
  EXPECT_TRUE(b.rec->has_line("taking phones"));
  // The default core-stop limit is 2 s. The overrun is only logged, failed stays false, and
  // keep-awake is still released at the end.
  EXPECT_TRUE(b.rec->has_line("the phone's session did not end within 2 s"));
  EXPECT_TRUE(b.rec->has_line("keep awake: released, keep awake ended"));
}

// Each step of the stop reports as it begins, with a hint that covers the
// step's own limit, so a stop longer than one hint still moves its check point.
TEST(ServiceBodyTest, EachStopStepReportsWithAHintThatCoversItsLimit) {
  Body b;
  auto core = std::make_shared<FakeStartedCore>(b.rec, false);
  // Each stop step's hint is its limit plus 3000 ms, but never below 5000: 4000+3000=7000 ending
  // the core task, 9000+3000=12000 stopping the core, and 2500+3000=5500 shutting down the
  // runtime.
  b.start(core_never_starts(), ServiceLimits{4000ms, 9000ms, 2500ms});
  b.tx.send(CoreStartedEvent{core, {}});
  b.tx.send(StopNotice{});
  b.finish();
  std::lock_guard lock(b.rec->mu);
  EXPECT_EQ(b.rec->calls, (std::vector<std::string>{"RUNNING", "control server", "STOP_PENDING 7000",
                                                    "STOP_PENDING 12000", "core stop", "STOP_PENDING 5500"}));
}

TEST(ServiceBodyTest, StopStepHints) {
  struct Case {
    StopStep step;
    ServiceLimits limits;
    std::chrono::milliseconds hint;
  } cases[] = {
      {StopStep::EndCoreTask, {}, 5000ms},  // the defaults stay at the first report's 5 s
      {StopStep::StopCore, {}, 5000ms},
      {StopStep::ShutDownRuntime, {}, 5000ms},
      {StopStep::EndCoreTask, {0ms, 0ms, 0ms}, 5000ms},
      {StopStep::StopCore, {1000ms, 30000ms, 1000ms}, 33000ms},
      {StopStep::ShutDownRuntime, {1000ms, 1000ms, 2001ms}, 5001ms},
      {StopStep::StopCore, {0ms, std::chrono::milliseconds::max(), 0ms}, std::chrono::milliseconds::max()},
      {StopStep::EndCoreTask, {-5000ms, 0ms, 0ms}, 5000ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stop_step_wait_hint(c.step, c.limits), c.hint) << static_cast<int>(c.step) << " " << c.hint.count();
  }
}

TEST(ServiceBodyTest, KeepAwakeFollowsPowerNoticesAndOnlyChangedSettings) {
  Body b;
  auto core = std::make_shared<FakeStartedCore>(b.rec, false);
  b.start();
  b.tx.send(CoreStartedEvent{core, {}});
  // Applied at once.
  ASSERT_TRUE(wait_for_condition(
      [&] {
        return b.rec->has_line(
            "keep awake: holding, the setting on and on mains power "
            "(AC line status 1, battery flag 0, battery 90 percent)");
      },
      10s));
  // Starting the core creates a KeepAwake that applies once, which is the single read.
  EXPECT_EQ(b.rec->reads(), 1);

  b.tx.send(PowerNotice{});
  // A PowerNotice always applies again, and therefore reads the status again.
  ASSERT_TRUE(wait_for_condition([&] { return b.rec->reads() == 2; }, 10s));

  // A status change that leaves the setting as it was does not touch the request.
  core->change_status();
  b.tx.send(PowerNotice{});  // a marker behind it
  // The count reaches 3 only through the marker, so the status change before it did not apply.
  ASSERT_TRUE(wait_for_condition([&] { return b.rec->reads() == 3; }, 10s));

  // The setting now differs from what keep-awake holds, so this status change alone triggers an
  // apply.
  core->reachable = false;
  core->change_status();
  ASSERT_TRUE(wait_for_condition([&] { return b.rec->has_line("keep awake: released, the setting off"); }, 10s));
  // Exactly 4 reads confirms that the earlier unchanged status caused no apply.
  EXPECT_EQ(b.rec->reads(), 4);
  b.tx.send(StopNotice{});
  b.finish();
  std::lock_guard lock(b.rec->mu);
  EXPECT_EQ(b.rec->calls, (std::vector<std::string>{"RUNNING", "control server", "STOP_PENDING 5000",
                                                    "STOP_PENDING 5000", "core stop", "STOP_PENDING 5000"}));
}

TEST(ServiceBodyTest, AFailedCoreStartFailsTheServiceWithItsText) {
  Body b;
  b.start();
  b.tx.send(CoreStartedEvent{nullptr, "the link would not bind: port in use"});
  b.finish();
  EXPECT_EQ(b.failed, true);
  EXPECT_TRUE(b.rec->has_line("Hoplark's service could not start: the link would not bind: port in use"));
  // The error text goes both to the log and to an error event; no control server starts, and the
  // stop again reports two steps.
  EXPECT_EQ(b.rec->calls,
            (std::vector<std::string>{"RUNNING",
                                      "event: Hoplark's service could not start: the link would not bind: port in use",
                                      "STOP_PENDING 5000", "STOP_PENDING 5000"}));
  EXPECT_TRUE(b.core_lines_absent());
}

}  // namespace
}  // namespace hoplark::host
