// Until desktop duplication is built the Windows openers refuse plainly.
#include "win/capture/open_capture.h"

namespace hoplark::host {

Result<std::unique_ptr<DesktopCapture>> open_capture(const LogSink&) {
  return fail("the Windows screen capture is not built into this program");
}

Result<std::unique_ptr<DesktopCapture>> open_capture_following_input_desktop(const LogSink&) {
  return fail("the Windows screen capture is not built into this program");
}

}  // namespace hoplark::host
