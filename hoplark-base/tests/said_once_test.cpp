#include <gtest/gtest.h>

#include <string>

#include "base/said_once.h"

namespace hoplark {
namespace {

TEST(SaidOnceRingTest, RepeatsAreDroppedUntilPushedOutOrCleared) {
  SaidOnceRing ring;
  EXPECT_TRUE(ring.admit("a"));
  EXPECT_FALSE(ring.admit("a"));
  for (int i = 0; i < 31; ++i) EXPECT_TRUE(ring.admit("other " + std::to_string(i)));
  EXPECT_FALSE(ring.admit("a"));  // 32 kept: "a" is still the oldest
  EXPECT_TRUE(ring.admit("one more"));
  EXPECT_TRUE(ring.admit("a"));  // pushed out by the 33rd
  EXPECT_FALSE(ring.admit("one more"));
  ring.clear();
  EXPECT_TRUE(ring.admit("one more"));
}

}  // namespace
}  // namespace hoplark
