// The Windows capture's openers: the standalone host's capture of the primary
// monitor, and the helper's capture that follows the input desktop.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "capture/desktop_capture.h"

namespace hoplark::host {

Result<std::unique_ptr<DesktopCapture>> open_capture(const LogSink& log);
Result<std::unique_ptr<DesktopCapture>> open_capture_following_input_desktop(const LogSink& log);

}  // namespace hoplark::host
