// The real-Windows checks: GoogleTest's main, except when the service
// control manager starts this program as one of the service checks' probes
// (they register it so for a moment).
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <cwchar>

#include "real_windows/win/service_probe.h"

int main(int argc, char** argv) {
  int wargc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  using namespace hoplark::host::real;
  if (wargv != nullptr && wargc == 3 &&
      (std::wcscmp(wargv[1], kHelperProbeArgument) == 0 || std::wcscmp(wargv[1], kForgetProbeArgument) == 0)) {
    const std::wstring argument = wargv[1];
    const std::wstring result_path = wargv[2];
    LocalFree(wargv);
    return run_probe(argument, result_path);
  }
  if (wargv != nullptr) LocalFree(wargv);
  // Positions from GetCursorPos and SetCursorPos and those duplication
  // reports are then the same physical pixels.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
