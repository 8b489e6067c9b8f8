// The standalone host's start thread: what it leaves in the shared state and
// the log when the link will not bind and when the core takes phones, and
// the stop with its deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base_testing/condition.h"
#include "host_testing/core_fixture.h"
#include "host_testing/store_fakes.h"
#include "host_testing/test_engine.h"
#include "standalone_host/standalone_host.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// A binder that fails at once, so the start never gets a link, leaving kStartFailed and no core in
// the shared state.
asio::awaitable<Result<link::Link>> refuse_bind(link::HostKey) {
  co_return fail("bind failed");
}

// Binds the real link to loopback on port 0, so the system picks a free port each run.
asio::awaitable<Result<link::Link>> bind_loopback(link::HostKey key) {
  co_return co_await link::Link::bind(key, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), 2);
}

// The shared state's listener counts every notification into notified. start() hands the same
// shared state, log sink and runtime to each start, so a test can inspect all three afterwards.
struct StartFixture {
  hoplark::base_testing::TempDir dir;
  host_testing::CoreLog log;
  Runtime rt{2};
  std::atomic<int> notified{0};
  std::shared_ptr<AppShared> shared = std::make_shared<AppShared>([this] { ++notified; });

  // Only the binder differs between tests. The sealer, engine factory and host name are the same
  // each time, and the values follow StandaloneStart's member order.
  StandaloneStart start(link::LinkBinder bind) {
    return {dir.path(),
            std::make_shared<host_testing::FakeSealer>(),
            shared,
            log.sink(),
            &rt,
            std::move(bind),
            host_testing::test_engine_factory(std::make_shared<host_testing::TestEngineOptions>(),
                                              std::make_shared<host_testing::TestEngineLog>()),
            "test pc"};
  }
};

// Everything is checked as soon as start_standalone_host returns, with no waiting, so the failed
// state, the missing core and at least one notification must already be in place.
TEST(StandaloneStartTest, ALinkThatWillNotBindLeavesTheStartFailedWithoutACore) {
  StartFixture f;
  start_standalone_host(f.start([](link::HostKey key) { return refuse_bind(key); }));
  EXPECT_EQ(f.shared->view().start_state, kStartFailed);
  EXPECT_EQ(f.shared->core(), nullptr);
  EXPECT_GE(f.notified, 1);
  EXPECT_TRUE(f.log.has("Hoplark could not start: the link would not bind (bind failed)")) << f.log.all();
  EXPECT_FALSE(f.log.has("taking phones"));
  f.rt.shutdown(1s);
}

TEST(StandaloneStartTest, TheCoreTakesPhonesAndStopsWithinItsDeadline) {
  StartFixture f;
  start_standalone_host(f.start([](link::HostKey key) { return bind_loopback(key); }));
  auto view = f.shared->view();
  EXPECT_EQ(view.start_state, kStartTakingPhones);
  auto core = f.shared->core();
  ASSERT_NE(core, nullptr);
  EXPECT_FALSE(view.status.phone);
  // The log holds only the endpoint id's first ten characters.
  EXPECT_TRUE(f.log.has("endpoint id " + core->endpoint_id().substr(0, 10))) << f.log.all();
  EXPECT_TRUE(f.log.has("taking phones")) << f.log.all();

  // A pairing code shows in the shared status through the core's listener.
  ASSERT_TRUE(core->start_pairing(std::nullopt));
  // The offer reaches the shared status on another thread, so it is polled for up to ten seconds
  // instead of being read once.
  ASSERT_TRUE(
      hoplark::base_testing::wait_for_condition([&] { return f.shared->view().status.offer.has_value(); }, 10'000ms));

  stop_core_with_deadline(f.rt, core, f.log.sink());
  // This line is written only when the stop overruns its deadline, so its absence means the core
  // stopped in time.
  EXPECT_FALSE(f.log.has("the service did not stop within 4 s: quitting anyway"));
  f.rt.shutdown(1s);
}

TEST(StandaloneStartTest, AnUnreadablePhoneListShowsOnceAndTheStartingStateReturnsWhenItCanBeRead) {
  // Across the problem, its end and the start's outcome: the menu says the
  // list is unreadable, goes back to starting while the link binds and the
  // core starts, and then shows how the start ended.
  struct Case {
    const char* what;
    bool binds;
    // The last start state the listener must record for this case.
    std::uint8_t outcome;
  };
  const Case cases[] = {
      {"the core takes phones", true, kStartTakingPhones},
      {"the link will not bind", false, kStartFailed},
  };
  for (const auto& c : cases) {
    StartFixture f;
    auto sealer = std::make_shared<host_testing::FakeSealer>();
    // A phone list is stored first so that opening it has something to fail on.
    ASSERT_TRUE(Records(f.dir.path(), sealer).put("phones", "[]"));
    // Four scripted open failures. With retry_interval zero the retries run back to back, yet the
    // unreadable line must appear once only.
    sealer->fail_opens({5, 5, 5, 5});
    std::mutex mu;
    std::vector<std::uint8_t> states;
    AppShared* raw = nullptr;
    // A state is recorded only when it differs from the last one, so repeated notifications
    // collapse and the expected list has three entries. raw is set on the next line, before any
    // start can notify, and is read under mu.
    auto shared = std::make_shared<AppShared>([&] {
      std::lock_guard lock(mu);
      const auto state = raw->view().start_state;
      if (states.empty() || states.back() != state) states.push_back(state);
    });
    raw = shared.get();
    auto start =
        f.start([binds = c.binds](link::HostKey key) { return binds ? bind_loopback(key) : refuse_bind(key); });
    start.sealer = sealer;
    start.shared = shared;
    start.retry_interval = std::chrono::seconds(0);
    start_standalone_host(std::move(start));

    EXPECT_EQ(f.log.count_containing("the phone list could not be read ("), 1) << c.what << f.log.all();
    EXPECT_TRUE(f.log.has("the host key and the phone list can be read: taking phones")) << c.what;
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(states, (std::vector<std::uint8_t>{kStartPhonesUnreadable, kStartStarting, c.outcome})) << c.what;
    }
    // Only the case whose link binds has a core to stop.
    if (auto core = shared->core()) stop_core_with_deadline(f.rt, core, f.log.sink());
    f.rt.shutdown(1s);
  }
}

}  // namespace
}  // namespace hoplark::host
