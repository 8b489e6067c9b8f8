// What the session tells its engine as the send budget's verdicts change:
// pictures through the budget, the phone's confirmations and the clock, step
// by step on one session.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host_testing/core_fixture.h"
#include "service_core/phone_session.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// Records the calls the session makes, in order.
class RecordingEngine final : public Engine {
 public:
  explicit RecordingEngine(std::shared_ptr<std::vector<std::string>> calls) : calls_(std::move(calls)) {}
  Result<void> start(VideoSettings, OutQueue) override { return {}; }
  void handle(wire::PhoneMsg) override { calls_->push_back("handle"); }
  void key_frame() override { calls_->push_back("key frame"); }
  void hold(bool on) override { calls_->push_back(on ? "hold" : "resume"); }
  void stop() override { calls_->push_back("stop"); }
  WatchReceiver<std::size_t> status() override { return threads_.subscribe(); }

 private:
  // Touched only by calls on the engine's strand; the test reads it after a
  // call queued behind them has run.
  std::shared_ptr<std::vector<std::string>> calls_;
  WatchSender<std::size_t> threads_ = make_watch<std::size_t>(0).first;
};

class SessionVerdictTest : public ::testing::Test {
 protected:
  SessionVerdictTest() {
    ctx->engine = std::make_shared<SessionEngine>(std::make_unique<RecordingEngine>(calls), rt.new_blocking_strand());
    ctx->session = std::make_shared<PhoneSession>(1, Phone{"p", "Phone", 1, std::nullopt});
    ctx->conn = std::make_shared<host_testing::FakeConnection>("p");  // a direct path with a 3 ms round trip
    ctx->log = log.sink();
    ctx->number = 1;
    ctx->clock = clock;
    block_on(rt, start_engine(ctx->engine));
    update_path(*ctx);
  }
  static asio::awaitable<void> start_engine(std::shared_ptr<SessionEngine> engine) {
    auto start = [](EngineSlot& slot) {
      slot.started = true;
      slot.running = true;
    };
    co_await engine->with_slot(start);
  }
  static asio::awaitable<void> calls_made(std::shared_ptr<SessionEngine> engine) {
    auto nothing = [](EngineSlot&) {};
    co_await engine->with_slot(nothing);
  }
  // What the engine was told since the last look, once every queued call was made.
  std::vector<std::string> told() {
    block_on(rt, calls_made(ctx->engine));
    return std::exchange(*calls, {});
  }

  // Pictures of `size` bytes, each at the clock's now; the bytes that went.
  std::uint64_t pictures(int n, std::size_t size, bool key = false) {
    std::uint64_t admitted = 0;
    for (int i = 0; i < n; ++i) admitted += admit_picture(*ctx, size, key, clock->mono_now()) ? size : 0;
    sent += admitted;
    return admitted;
  }
  // The phone confirms `n` bytes in all, as its "got" line says.
  void got(std::uint64_t n) { handle_phone_line(*ctx, fmt::format(R"({{"t":"got","n":{}}})", n), queue); }

  Runtime rt{1, 1};
  host_testing::CoreLog log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<SessionContext> ctx = std::make_shared<SessionContext>();
  std::pair<OutQueue, OutReceiver> out = OutQueue::make();
  OutQueue& queue = out.first;
  std::uint64_t sent = 0;
};

TEST_F(SessionVerdictTest, HoldsAndKeyFrameAsksReachTheEngineAsTheVerdictsChange) {
  using Calls = std::vector<std::string>;
  struct Step {
    const char* what;
    std::function<void()> act;
    Calls told;
    bool pump_woken;
  };
  const std::vector<Step> steps = {
      {"a key frame with nothing in flight", [&] { EXPECT_EQ(pictures(1, 10'000, true), 10'000u); }, {}, false},
      {"the phone confirms half of it",
       [&] {
         clock->advance(500ms);
         got(5'000);
       },
       {},
       false},
      // A second with bytes in flight and nothing more confirmed measures a
      // rate of 0: from now on the hold limit is 80,000 bytes plus the key
      // frame's unconfirmed rest, while pictures are admitted up to 300,000.
      {"a busy second measures the rate",
       [&] {
         clock->advance(1100ms);
         got(5'000);
       },
       {},
       false},
      {"pictures past the hold limit", [&] { EXPECT_EQ(pictures(2, 50'000), 100'000u); }, {"hold"}, true},
      // The key frame closes the hold and fits the admission limit; its own
      // allowance leaves the link still over the hold limit: a new hold, told
      // again although the verdict stayed "hold".
      {"a key frame during the hold, still over the limit",
       [&] { EXPECT_EQ(pictures(1, 30'000, true), 30'000u); },
       {"hold"},
       true},
      {"the phone confirms everything", [&] { got(sent); }, {"resume"}, false},
      {"pictures past the hold limit again", [&] { EXPECT_EQ(pictures(2, 50'000), 100'000u); }, {"hold"}, true},
      {"pictures during the hold pass unchecked", [&] { EXPECT_EQ(pictures(5, 50'000), 250'000u); }, {}, false},
      {"the hold's second runs out",
       [&] {
         clock->advance(1s);
         tick_budget(*ctx, clock->mono_now());
       },
       {"resume"},
       false},
      {"a picture over the admission limit is refused and a key frame asked for",
       [&] { EXPECT_EQ(pictures(1, 50'000), 0u); },
       {"key frame"},
       false},
      {"the next one is refused without asking", [&] { EXPECT_EQ(pictures(1, 50'000), 0u); }, {}, false},
      {"with the phone caught up, a picture 300 ms after the ask asks again",
       [&] {
         got(sent);
         clock->advance(300ms);
         EXPECT_EQ(pictures(1, 50'000), 0u);
       },
       {"key frame"},
       false},
      {"a key frame ends the skipping", [&] { EXPECT_EQ(pictures(1, 10'000, true), 10'000u); }, {}, false},
      {"once the session has ended, the engine is told nothing",
       [&] {
         ctx->session->end_with(wire::EndKind::PhoneLeft);
         EXPECT_EQ(pictures(2, 50'000), 100'000u);
       },
       {},
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    auto wake = ctx->pump_wake.subscribe();
    step.act();
    EXPECT_EQ(told(), step.told);
    EXPECT_EQ(wake.has_changed(), step.pump_woken);
  }
}

TEST_F(SessionVerdictTest, PhoneLinesReachTheEngineOnlyWhileItRuns) {
  handle_phone_line(*ctx, R"({"t":"wake"})", queue);
  handle_phone_line(*ctx, R"({"t":"ping","at":1})", queue);  // answered by the session itself
  EXPECT_EQ(told(), (std::vector<std::string>{"handle"}));
  auto stop = [](EngineSlot& slot) {
    slot.running = false;
    slot.engine->stop();
  };
  block_on(rt, [](std::shared_ptr<SessionEngine> e, decltype(stop) s) -> asio::awaitable<void> {
    co_await e->with_slot(s);
  }(ctx->engine, stop));
  handle_phone_line(*ctx, R"({"t":"wake"})", queue);
  request_keyframe(*ctx);
  EXPECT_EQ(told(), (std::vector<std::string>{"stop"}));
}

}  // namespace
}  // namespace hoplark::host
