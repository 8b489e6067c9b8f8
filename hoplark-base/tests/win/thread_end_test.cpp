// The wait for a thread of this process by its id, which Windows gives to
// later threads of any process once that thread has ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base_testing/thread_end.h"
#include "base_testing/win/child_program.h"

namespace hoplark::base_testing {
namespace {

using std::chrono::milliseconds;

TEST(ThreadEndTest, AThreadOfThisProcessThatRunsHasNotEnded) {
  EXPECT_FALSE(wait_for_thread_end(GetCurrentThreadId(), milliseconds(0)));
}

TEST(ThreadEndTest, AnIdThatAThreadOfAnotherProcessHoldsNamesNoThreadOfThisOne) {
  // A thread that never ends while the test looks: the main thread of this
  // program started again, suspended.
  wchar_t path[MAX_PATH];
  ASSERT_NE(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  auto other = ChildProgram::start({.program = path, .arguments = L"--gtest_list_tests", .flags = CREATE_SUSPENDED});
  ASSERT_TRUE(other) << other.error();
  const DWORD thread = GetThreadId(other->thread());
  // No time to wait: only whose thread it is can make the answer true.
  const bool ended = wait_for_thread_end(thread, milliseconds(0));
  other->end();
  EXPECT_TRUE(ended) << "thread " << thread << " of another process was taken for one of this process";
}

}  // namespace
}  // namespace hoplark::base_testing
