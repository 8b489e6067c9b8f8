// Until SendInput is built the Windows openers refuse plainly.
#include "win/input/open_input_sink.h"

namespace hoplark::host {

Result<std::unique_ptr<InputSink>> open_input_sink(LogSink) {
  return fail("the Windows input sink is not built into this program");
}

Result<std::unique_ptr<InputSink>> open_input_sink_following_input_desktop(LogSink) {
  return fail("the Windows input sink is not built into this program");
}

}  // namespace hoplark::host
