// A crash in any role of the Windows-subsystem executable ends the process
// with that role's crash code, through the crash exit (the probe's witness
// sees its code: msvcrt's own abort() would also end with 3), within the
// limit below. Of the boxes these cases would meet on Windows, where they
// wait for a person, Wine shows one: its C runtime's box for a failed
// assert() in a Windows-subsystem program, which would wait on the virtual
// display past the limit, so the assert cases show that the crash exit
// keeps it away. Wine's abort() shows no box, so for abort(), std::terminate
// and a thread's crash this shows the code and the way out, not that no box
// would wait. A fault (an access violation, a fail-fast) ends with its own
// code and not through the crash exit; Wine's debugger window for it is
// switched off here, so whether a window waits for a fault only a PC shows
// (the real-Windows kit's crash case).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base_testing/files.h"
#include "base_testing/temp_dir.h"
#include "base_testing/win/child_program.h"
#include "host_testing/crash_cases.h"
#include "host_testing/win/pipe_children.h"

namespace hoplark::host {
namespace {

// Wine starts its debugger for a fault that reaches the unhandled-exception
// filter whatever the error mode says, and the debugger's crash window
// would wait under the virtual display; told not to show it, the debugger
// ends the process with the fault's code, as Windows does without a box.
void no_wine_crash_window() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return;
  DWORD off = 0;
  RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\WineDbg", L"ShowCrashDialog", REG_DWORD, &off, sizeof off);
}

void run_case(const host_testing::CrashCase& c) {
  SCOPED_TRACE(c.name());
  no_wine_crash_window();
  const hoplark::base_testing::TempDir dir;
  const auto witness = dir.path() / "witness";
  SetEnvironmentVariableW(L"HOPLARK_CRASH_WITNESS", witness.c_str());
  std::wstring args;
  for (const auto& a : c.args) args += std::wstring(a.begin(), a.end()) + L" ";
  // Started as the service's launcher starts the helper: no standard
  // handles, no console. A box waiting for a click would keep it past the
  // limit.
  auto code = hoplark::base_testing::run_program(
      {.program = host_testing::sibling(L"hoplark_crash_probe.exe"), .arguments = args}, std::chrono::minutes(1));
  SetEnvironmentVariableW(L"HOPLARK_CRASH_WITNESS", nullptr);
  ASSERT_TRUE(code) << "did not end: a box waits for a click";
  EXPECT_EQ(*code, static_cast<DWORD>(c.code));
  if (c.end == host_testing::CrashEnd::RoleCode) {
    EXPECT_EQ(hoplark::base_testing::read_text_file(witness), std::to_string(c.code) + "\n")
        << "the crash exit did not end it";
  } else {
    EXPECT_FALSE(std::filesystem::exists(witness)) << "the crash exit took a fault the system should end";
  }
}

TEST(CrashExitTest, EachRoleEndsWithItsCodeAndNoWindowWaits) {
  for (const auto& c : host_testing::crash_cases()) run_case(c);
}

TEST(CrashExitTest, ATerminateWhileTheLogsLockIsHeldStillEndsTheServiceWith3) {
  run_case(host_testing::log_held_case());
}

}  // namespace
}  // namespace hoplark::host
