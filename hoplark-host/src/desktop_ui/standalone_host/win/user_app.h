// The app a user starts without arguments: the service's tray when the
// service is installed, else the standalone host, which runs the phone core
// and the screen engine in this process behind the same kind of tray.
#pragma once

#include <windows.h>

#include <string_view>

#include "base/log.h"
#include "engine/engine.h"
#include "standalone_host/standalone_host.h"

namespace hoplark::host::win {

// The process's exit code: 0 after a quit or a hand-over to the first
// instance, 1 when the start failed before the loop, or the service's tray's.
int run_user_app(bool per_monitor_dpi);

// The tray shown when the start failed before the host existed: its menu
// tells so and only "Quit Hoplark" does anything. Returns when the user quit.
void run_failed_tray(const LogSink& log, std::string_view reason);

// Every phone session gets a screen engine working in this process.
EngineFactory make_in_process_engine(LogSink log);

}  // namespace hoplark::host::win
