// The Windows capture's openers: wake the display, open the device on the
// primary monitor's adapter, and make the first duplication. What the first
// duplication finds (a locked session, a refusal) stays in the capture as
// its stored error, so the video loop's restarts deal with it.
#include "capture/win/open_capture.h"

#include <windows.h>

#include <fmt/format.h>

#include "capture/screen_capture.h"
#include "capture/win/dxgi_capture.h"
#include "logon/win/desktop.h"

namespace hoplark::host {

namespace {

Result<std::unique_ptr<DesktopCapture>> open_with(const LogSink& log, bool follows_input_desktop) {
  // The display is switched on and its idle timer restarted, once; no
  // request stays in force.
  SetThreadExecutionState(ES_DISPLAY_REQUIRED);
  // A relative move by nothing wakes a sleeping display.
  INPUT nudge{};
  nudge.type = INPUT_MOUSE;
  nudge.mi.dwFlags = MOUSEEVENTF_MOVE;
  SendInput(1, &nudge, sizeof(nudge));

  auto opened = open_capture_device(log);
  if (!opened) return fail(opened.error().text());
  opened->follows_input_desktop = follows_input_desktop;
  auto capture = std::make_unique<ScreenCapture>(std::move(*opened), log);
  capture->prime();
  return capture;
}

}  // namespace

Result<std::unique_ptr<DesktopCapture>> open_capture(const LogSink& log) {
  return open_with(log, false);
}

Result<std::unique_ptr<DesktopCapture>> open_capture_following_input_desktop(const LogSink& log) {
  if (auto followed = win::follow_input_desktop(); !followed)
    log(fmt::format("capture: the input desktop could not be followed ({})", followed.error()));
  return open_with(log, true);
}

}  // namespace hoplark::host
