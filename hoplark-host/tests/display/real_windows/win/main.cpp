// The real-Windows checks: the test programs' main, except when the service
// control manager starts this program as one of the service checks' probes
// (they register it so for a moment), or when a check starts it as one of
// the signed-in user's probes. Elevated, it refuses to run from a
// folder that others may change, or whose way others may re-point.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base_testing/all_tests.h"
#include "real_windows/win/folder_guard.h"
#include "real_windows/win/real_windows.h"
#include "real_windows/win/service_probe.h"
#include "real_windows/win/user_probes.h"

int main(int argc, char** argv) {
  int wargc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  using namespace hoplark::host::real;
  if (wargv != nullptr && wargc == 3) {
    const std::wstring argument = wargv[1];
    const std::wstring result_path = wargv[2];
    if (argument == kHelperProbeArgument || argument == kForgetProbeArgument || argument == kWinlogonProbeArgument) {
      LocalFree(wargv);
      return run_probe(argument, result_path);
    }
    if (argument == kConsoleProbeArgument) {
      LocalFree(wargv);
      return run_console_probe(result_path);
    }
    if (argument == kControlProbeArgument) {
      LocalFree(wargv);
      return run_control_probe(result_path);
    }
  }
  if (wargv != nullptr) LocalFree(wargv);
  // Positions from GetCursorPos and SetCursorPos and those duplication
  // reports are then the same physical pixels.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  ::testing::InitGoogleTest(&argc, argv);
  // Elevated, the checks run programs of this folder as SYSTEM.
  if (!under_wine() && running_elevated()) {
    if (auto folder = trusted_final_folder(program_folder()); !folder) {
      std::fprintf(stderr, "%s\n", folder.error().c_str());
      return 1;
    }
  }
  return hoplark::base_testing::run_all_tests();
}
