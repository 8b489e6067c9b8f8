// The standalone host's screen engine on Windows: the capture of the primary
// output, the Media Foundation encoder and the input sink, none of which
// follows the input desktop.
#pragma once

#include <memory>

#include "engine/screen_engine.h"

namespace hoplark::host {

std::unique_ptr<ScreenEngine> new_in_process_screen_engine(LogSink log);

}  // namespace hoplark::host
