// A crash in any role of the Windows-subsystem executable ends the process
// with that role's crash code. Without care msvcrt answers abort() and a
// failed assert() with a modal "Runtime Error!" box, and the process waits
// for a person that the service's session 0 never has; here it would wait on
// the virtual display until the limit below.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pipes/win/pipe_children.h"
#include "startup/crash_cases.h"

namespace hoplark::host {
namespace {

// The probe's exit code, started as the service's launcher starts the helper
// (no standard handles, no console); none when it was still running after a
// minute, which only a window waiting for a click explains.
std::optional<DWORD> run_probe(const std::vector<std::string>& args) {
  auto app = win::testing::sibling(L"hoplark_crash_probe.exe");
  std::wstring command = L"\"" + app + L"\"";
  for (const auto& a : args) command += L" " + std::wstring(a.begin(), a.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(app.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &info))
    return std::nullopt;
  CloseHandle(info.hThread);
  bool done = WaitForSingleObject(info.hProcess, 60'000) == WAIT_OBJECT_0;
  if (!done) TerminateProcess(info.hProcess, 1);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  if (!done) return std::nullopt;
  return code;
}

TEST(CrashExitTest, EachRoleEndsWithItsCodeAndNoWindowWaits) {
  for (const auto& c : testing::crash_cases()) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    auto code = run_probe(c.args);
    ASSERT_TRUE(code) << name << "did not end: a window waits";
    EXPECT_EQ(*code, static_cast<DWORD>(c.code)) << name;
  }
}

}  // namespace
}  // namespace hoplark::host
