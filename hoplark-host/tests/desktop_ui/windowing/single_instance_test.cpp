/*
 * Table-tests claim_single_instance against a fake InstanceSystem whose mutex result, window
 * lookup and clock are scripted. Each case sets the mutex's created flag and error code, and the
 * try on which the window appears. It then checks the returned kind and window, the number of
 * lookups and mutex closes, and the logged lines. The fake clock moves only through sleep_for, so
 * the two-second limit is measured without real waiting.
 */
#include "windowing/single_instance.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace hoplark::host {
namespace {

using Kind = SingleInstance::Kind;
using namespace std::chrono_literals;

struct FakeInstanceSystem final : InstanceSystem {
  Mutex mutex;
  int window_on_try = 0;  // 0: never
  int tries = 0, closes = 0;
  std::chrono::steady_clock::time_point clock{};

  Mutex create_mutex(std::string_view) override { return mutex; }
  void close_mutex() override { ++closes; }
  std::uintptr_t find_window(std::string_view class_name) override {
    EXPECT_EQ(class_name, "HoplarkHost");
    ++tries;
    // Gives a fixed nonzero handle from try window_on_try onwards; with window_on_try 0 every
    // lookup gives 0.
    return window_on_try != 0 && tries >= window_on_try ? 0x1234 : 0;
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
  // Time advances only here, so elapsed time equals the sum of the sleeps the code asked for.
  void sleep_for(std::chrono::milliseconds time) override { clock += time; }
};

LogSink recording(std::shared_ptr<std::vector<std::string>> lines) {
  return LogSink::forwarding([lines](std::string_view text) { lines->emplace_back(text); });
}

TEST(ClaimSingleInstance, Outcomes) {
  struct Case {
    const char* what;
    InstanceSystem::Mutex mutex;
    int window_on_try;
    SingleInstance outcome;
    int tries, closes;
    std::vector<std::string> log;
  };
  const SingleInstance first{.kind = Kind::First}, running{.kind = Kind::Running, .window = 0x1234};
  // Only cases with created true close the mutex; the 41 tries with no window match 2000 ms of
  // sleeping, which means 40 sleeps between lookups.
  const Case cases[] = {
      {"a new mutex", {true, 0}, 1, first, 0, 0, {}},
      {"held, window there", {true, 183}, 1, running, 1, 1, {}},
      {"held, window on the third try", {true, 183}, 3, running, 3, 1, {}},
      {"held, no window within 2 s", {true, 183}, 0, {.kind = Kind::Starting}, 41, 1, {}},
      {"held by another user's process", {false, 5}, 1, running, 1, 0, {}},
      {"the name is an event",
       {false, 6},
       1,
       {.kind = Kind::Refused},
       0,
       0,
       {"one instance: the name Local\\Hoplark.Host is held by something that is not Hoplark's mutex (error 6): "
        "Hoplark does not start"}},
      {"another failure",
       {false, 1450},
       1,
       first,
       0,
       0,
       {"one instance: Windows could not make the mutex Local\\Hoplark.Host (error 1450): starting as the first"}},
      {"a failure without a code",
       {false, 0},
       1,
       first,
       0,
       0,
       {"one instance: Windows could not make the mutex Local\\Hoplark.Host (error 0): starting as the first"}},
  };
  // A fresh fake per case keeps the try and close counters from carrying over.
  for (const auto& c : cases) {
    FakeInstanceSystem system;
    system.mutex = c.mutex;
    system.window_on_try = c.window_on_try;
    auto lines = std::make_shared<std::vector<std::string>>();
    EXPECT_EQ(claim_single_instance(system, recording(lines), "Local\\Hoplark.Host", "HoplarkHost"), c.outcome)
        << c.what;
    EXPECT_EQ(system.tries, c.tries) << c.what;
    EXPECT_EQ(system.closes, c.closes) << c.what;
    EXPECT_EQ(*lines, c.log) << c.what;
  }
}

TEST(ClaimSingleInstance, GivesUpAfterTwoWholeSecondsOfLooking) {
  FakeInstanceSystem system;
  system.mutex = {true, 183};
  const auto start = system.clock;
  EXPECT_EQ(claim_single_instance(system, LogSink::dropping(), "Local\\Hoplark.Host", "HoplarkHost").kind,
            Kind::Starting);
  // Exactly 2000 ms passed, so the search stops at the limit without sleeping past it.
  EXPECT_EQ(system.clock - start, 2000ms);
}

}  // namespace
}  // namespace hoplark::host
