// Compiled into every Windows test program. Under Wine a whole program is one
// ctest entry with brief output, so a test that hangs, or the one running
// when a slow program reaches the entry's time limit, would show only as the
// entry's timeout, with no name. This watch names a test that has run for
// longer than HOPLARK_SLOW_TEST_SECONDS (120 by default) on standard error,
// and again every time as long once more, while the test goes on; and once
// the program itself has run that long, it names each test as it starts, so
// the last name printed is the test that was running when ctest ended it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace hoplark::base_testing {
namespace {

using Clock = std::chrono::steady_clock;

struct WatchState {
  std::mutex mu;
  std::condition_variable changed;
  std::string running;  // empty between tests
  Clock::time_point started;
  std::uint64_t generation = 0;  // counts test starts, so a wait sees a new test
};

std::chrono::seconds slow_limit() {
  if (const char* text = std::getenv("HOPLARK_SLOW_TEST_SECONDS")) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && value > 0) return std::chrono::seconds(value);
  }
  return std::chrono::seconds(120);
}

// The thread is never joined: at the process's end Windows stops it with the
// rest, and a join from a static destructor would wait on a thread already
// gone. It holds the state it shares, so nothing it reads is freed under it.
void watch(std::shared_ptr<WatchState> state, std::chrono::seconds limit) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->changed.wait(lock, [&] { return !state->running.empty(); });
    const auto generation = state->generation;
    auto next = state->started + limit;
    while (state->generation == generation && !state->running.empty()) {
      if (state->changed.wait_until(lock, next) == std::cv_status::timeout && state->generation == generation &&
          !state->running.empty()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - state->started);
        std::fprintf(stderr, "[ slow ] %s has run for %lld s\n", state->running.c_str(),
                     static_cast<long long>(seconds.count()));
        std::fflush(stderr);
        next += limit;
      }
    }
  }
}

class SlowTestWatch : public ::testing::EmptyTestEventListener {
 public:
  SlowTestWatch(std::shared_ptr<WatchState> state, std::chrono::seconds limit)
      : state_(std::move(state)), limit_(limit), program_started_(Clock::now()) {}
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard lock(state_->mu);
    state_->running = std::string(info.test_suite_name()) + "." + info.name();
    state_->started = Clock::now();
    if (state_->started - program_started_ >= limit_) {
      std::fprintf(stderr, "[ start ] %s\n", state_->running.c_str());
      std::fflush(stderr);
    }
    ++state_->generation;
    state_->changed.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(state_->mu);
    state_->running.clear();
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<WatchState> state_;
  std::chrono::seconds limit_;
  Clock::time_point program_started_;
};

const bool kWatching = [] {
  auto state = std::make_shared<WatchState>();
  const auto limit = slow_limit();
  std::thread(watch, state, limit).detach();
  // GoogleTest owns and deletes the listener.
  ::testing::UnitTest::GetInstance()->listeners().Append(new SlowTestWatch(state, limit));
  return true;
}();

}  // namespace
}  // namespace hoplark::base_testing
