// The app a user sees while the service is installed: a notification-area
// icon that follows the service over the control pipe, turns its menu into
// control requests or a start of --pair, and ends without stopping the
// service.
#pragma once

#include <windows.h>

#include <string_view>

namespace hoplark::host::win {

// Runs the tray on the calling thread until it ends; the process's exit code
// (0, or 1 when it could not start). `per_monitor_dpi` says whether
// per-monitor DPI awareness (version 2) could be set at process start.
int run_service_tray(bool per_monitor_dpi);

// The tray's information box ("Hoplark", information icon, brought to the
// front); returns when it is closed.
void info_box(HWND owner, std::string_view text);

}  // namespace hoplark::host::win
