// A crash in any role of the Windows-subsystem executable ends the process
// with that role's crash code. Without care msvcrt answers abort() and a
// failed assert() with a modal "Runtime Error!" box, and the process waits
// for a person that the service's session 0 never has; here it would wait on
// the virtual display until the limit below.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pipes/win/pipe_children.h"
#include "startup/crash_cases.h"

namespace hoplark::host {
namespace {

TEST(CrashExitTest, EachRoleEndsWithItsCodeAndNoWindowWaits) {
  for (const auto& c : testing::crash_cases()) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    std::wstring args;
    for (const auto& a : c.args) args += std::wstring(a.begin(), a.end()) + L" ";
    // Started as the service's launcher starts the helper: no standard
    // handles, no console. Only a window waiting for a click keeps it past
    // the limit.
    auto code =
        win::testing::run_to_end(win::testing::sibling(L"hoplark_crash_probe.exe"), args, std::chrono::minutes(1));
    ASSERT_TRUE(code) << name << "did not end: a window waits";
    EXPECT_EQ(*code, static_cast<DWORD>(c.code)) << name;
  }
}

}  // namespace
}  // namespace hoplark::host
