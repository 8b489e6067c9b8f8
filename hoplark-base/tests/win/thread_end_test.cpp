// The wait for a thread of this process by its id, which Windows gives to
// later threads of any process once that thread has ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base_testing/thread_end.h"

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
  std::wstring command = L"\"" + std::wstring(path) + L"\" --gtest_list_tests";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION other{};
  ASSERT_TRUE(CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                             &startup, &other))
      << GetLastError();
  // No time to wait: only whose thread it is can make the answer true.
  const bool ended = wait_for_thread_end(other.dwThreadId, milliseconds(0));
  TerminateProcess(other.hProcess, 0);
  WaitForSingleObject(other.hProcess, INFINITE);
  CloseHandle(other.hThread);
  CloseHandle(other.hProcess);
  EXPECT_TRUE(ended) << "thread " << other.dwThreadId << " of another process was taken for one of this process";
}

}  // namespace
}  // namespace hoplark::base_testing
