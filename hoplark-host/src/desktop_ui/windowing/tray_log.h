// The log of the service's tray and of the unelevated `--pair` copy.
#pragma once

#include "base/log.h"

namespace hoplark::host {

// tray.log in the user's Hoplark folder (rotated at 5 MiB), or a sink that
// drops every line when the folder or the file cannot be had.
LogSink open_tray_log();

}  // namespace hoplark::host
