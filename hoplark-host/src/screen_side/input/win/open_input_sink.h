// The Windows input sinks' openers: the standalone host's sink, and the
// helper's sink that follows the input desktop. Neither fails.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/log.h"
#include "input/input_sink.h"

namespace hoplark::host {

Result<std::unique_ptr<InputSink>> open_input_sink(LogSink log);
Result<std::unique_ptr<InputSink>> open_input_sink_following_input_desktop(LogSink log);

}  // namespace hoplark::host
