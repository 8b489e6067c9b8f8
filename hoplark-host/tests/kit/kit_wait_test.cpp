// The kit's waits: a deadline that has passed waits no more, and none waits
// for ever.
#include "host_testing/kit_wait.h"

#include <gtest/gtest.h>

namespace hoplark::host::host_testing {
namespace {

using namespace std::chrono_literals;

TEST(KitWaitTest, WhatIsLeftOfADeadlineIsNeverNegativeNorEndless) {
  const std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  struct Case {
    const char* what;
    std::chrono::steady_clock::duration until;
    std::uint32_t waits;
  };
  const Case cases[] = {
      {"passed a moment ago", -1ns, 0},
      {"passed long ago", -std::chrono::hours(10), 0},
      {"reached just now", 0ns, 0},
      {"less than a millisecond ahead", 300us, 1},
      {"a second and a bit ahead", 1000ms + 1ns, 1001},
      {"a minute ahead", 60s, 60'000},
      {"beyond what a wait can count", std::chrono::hours(24 * 365), 0xFFFFFFFEu},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_milliseconds_left(now + c.until, now), c.waits) << c.what;
}

}  // namespace
}  // namespace hoplark::host::host_testing
