// The skip status's own check (hoplark-base/CMakeLists.txt): a test program
// with the test main whose tests pass, fail and skip as their names say, run
// with a filter for each row of the check.
#include <gtest/gtest.h>

namespace {

TEST(Probe, Passes) {
  SUCCEED();
}

TEST(Probe, Fails) {
  ADD_FAILURE() << "fails on purpose";
}

TEST(Probe, Skips) {
  GTEST_SKIP() << "skips on purpose\nsecond line";
}

TEST(Probe, FailsThenSkips) {
  ADD_FAILURE() << "fails on purpose";
  GTEST_SKIP() << "skips after failing";
}

}  // namespace
