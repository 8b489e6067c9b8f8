// The standalone host's engine factory on Linux: each phone session gets a
// screen engine in this process over the stand-ins, the synthetic screen
// shared by its capture and its input sink.
#pragma once

#include "engine/engine.h"
#include "log.h"

namespace hoplark::host {

EngineFactory in_process_engine_factory(const LogSink& log);

}  // namespace hoplark::host
