// What the real-Windows checks share: telling Wine from Windows, whether the
// program runs elevated, a log that prints as it keeps, a window brought to
// the front the way a program started from a console must do it, and the
// folder the program was started from (Hoplark.exe and the installer's
// database are looked for beside it).
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "host_testing/win/window_kit.h"

namespace hoplark::host::real {

// Wine's ntdll exports wine_get_version; Windows' does not.
bool under_wine();

// The process token is elevated (an administrator's full token).
bool running_elevated();

// Keeps every line and prints it, so a run on a PC shows what the product
// said along the way.
class PrintedLog {
 public:
  explicit PrintedLog(std::string prefix);
  LogSink sink() const;
  std::vector<std::string> lines() const;
  bool has_line_starting(std::string_view start) const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::string prefix_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using host_testing::dispatch_until;

// Makes `window` the foreground window. Windows lets only the process that
// had the last input take the foreground, so the thread joins the input of
// the window in front for the call; true once it is in front.
bool bring_to_front(HWND window);

// This program's file, and its folder, as it was started.
std::filesystem::path program_path();
std::filesystem::path program_folder();

}  // namespace hoplark::host::real

// Ends the test with a skip under Wine, naming what Wine lacks.
#define HOPLARK_SKIP_UNDER_WINE(lacks)                                                          \
  do {                                                                                          \
    if (::hoplark::host::real::under_wine()) GTEST_SKIP() << "skipped under Wine: " << (lacks); \
  } while (false)
