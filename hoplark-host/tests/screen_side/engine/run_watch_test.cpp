// The count of an engine's running threads behind Engine::status.
#include <gtest/gtest.h>

#include "engine/engine.h"

namespace hoplark::host {
namespace {

TEST(EngineRunWatchTest, CountsThreadsNeverBelowZeroAndClosesWithTheLastCopy) {
  std::optional<EngineRunWatch> watch(std::in_place);
  auto status = watch->subscribe();
  EXPECT_EQ(status.borrow(), 0u);
  watch->add_thread();
  EXPECT_TRUE(status.has_changed());
  EXPECT_EQ(status.borrow_and_update(), 1u);
  auto thread_copy = *watch;  // what a running thread holds
  thread_copy.thread_ended();
  thread_copy.thread_ended();  // once too often: stays at 0
  EXPECT_EQ(watch->count(), 0u);
  watch.reset();
  EXPECT_FALSE(status.sender_gone());
  thread_copy = EngineRunWatch();  // the thread's copy goes too
  EXPECT_TRUE(status.sender_gone());
}

}  // namespace
}  // namespace hoplark::host
