#include "base/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace hoplark {
namespace {

using namespace std::chrono_literals;

TEST(StopTest, ASleepRunsItsTimeUnlessStopped) {
  StopSource source;
  EXPECT_TRUE(sleep_unless_stopped(source.token(), 1ms));
  EXPECT_TRUE(sleep_unless_stopped(StopToken{}, 1ms)) << "a token of no source is never stopped";
  EXPECT_FALSE(StopToken{}.stop_requested());
  source.request_stop();
  source.request_stop();
  EXPECT_TRUE(source.token().stop_requested());
  EXPECT_FALSE(sleep_unless_stopped(source.token(), std::chrono::hours(1))) << "a stopped token sleeps not at all";
}

// A sleeper thread that sleeps an hour on each token it is handed and says
// how each sleep ended. Its state is shared, so a sleeper the test gives up
// on can be left behind without using what the test frees.
struct Sleeper {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<StopToken> token;  // handed, not yet taken
    bool asleep = false;
    std::optional<bool> slept_whole;  // the last sleep's answer
    bool quit = false;
  };
  // How long any party waits for the other: a generous bound that only a
  // lost wake-up reaches.
  static constexpr auto kLimit = 30s;

  std::shared_ptr<State> state = std::make_shared<State>();
  std::thread thread;

  Sleeper() {
    thread = std::thread([s = state] {
      for (;;) {
        StopToken token;
        {
          std::unique_lock lock(s->mu);
          if (!s->cv.wait_for(lock, kLimit, [&] { return s->token.has_value() || s->quit; }) || s->quit) return;
          token = std::move(*s->token);
          s->token.reset();
          s->asleep = true;
        }
        s->cv.notify_all();
        const bool whole = sleep_unless_stopped(token, std::chrono::hours(1));
        {
          std::lock_guard lock(s->mu);
          s->asleep = false;
          s->slept_whole = whole;
        }
        s->cv.notify_all();
      }
    });
  }
  ~Sleeper() {
    {
      std::lock_guard lock(state->mu);
      state->quit = true;
    }
    state->cv.notify_all();
    if (thread.joinable()) thread.join();
  }

  void hand(StopToken token) {
    {
      std::lock_guard lock(state->mu);
      state->token = std::move(token);
      state->slept_whole.reset();
    }
    state->cv.notify_all();
  }
  bool wait_until_asleep() {
    std::unique_lock lock(state->mu);
    return state->cv.wait_for(lock, kLimit, [&] { return state->asleep || state->slept_whole.has_value(); });
  }
  // How the sleep ended, or nothing when it had not within the limit.
  std::optional<bool> wait_until_awake() {
    std::unique_lock lock(state->mu);
    state->cv.wait_for(lock, kLimit, [&] { return state->slept_whole.has_value(); });
    return state->slept_whole;
  }
};

// A stop wakes its sleeper while the sleeper waits, again and again, on a
// few threads at once: however the stopping thread and the waking sleeper
// interleave, each sleep ends, cut short.
TEST(StopTest, AStopThatWakesItsSleeperNeverLeavesItAsleep) {
  constexpr int kRounds = 2000;
  std::vector<std::unique_ptr<Sleeper>> sleepers;
  for (int i = 0; i < 4; ++i) sleepers.push_back(std::make_unique<Sleeper>());
  for (int round = 0; round < kRounds; ++round) {
    std::vector<StopSource> stops(sleepers.size());
    for (std::size_t i = 0; i < sleepers.size(); ++i) sleepers[i]->hand(stops[i].token());
    for (auto& sleeper : sleepers) ASSERT_TRUE(sleeper->wait_until_asleep()) << "a sleeper never took its token";
    for (auto& stop : stops) stop.request_stop();
    for (std::size_t i = 0; i < sleepers.size(); ++i) {
      const auto whole = sleepers[i]->wait_until_awake();
      if (!whole) {
        // Its thread is parked for good: left behind, with what it shares.
        for (auto& sleeper : sleepers) sleeper->thread.detach();
        FAIL() << "sleeper " << i << " of round " << round << " still slept " << Sleeper::kLimit.count()
               << " s after its stop";
      }
      EXPECT_FALSE(*whole) << "sleeper " << i << " of round " << round << " slept its whole hour";
    }
  }
}

}  // namespace
}  // namespace hoplark
