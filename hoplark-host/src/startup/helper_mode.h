// The executable as a helper: it checks that everything about its start is
// what the service's launcher made, opens its pipe, and serves the pipe with
// a screen engine until the service lets go. A refusal writes nothing: the
// helper has no log before its pipe is open.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "engine/engine.h"

namespace hoplark::host {

inline constexpr int kHelperExitDone = 0;
inline constexpr int kHelperExitRefused = 3;
inline constexpr int kHelperExitNoPipe = 4;

// Builds the helper's engine once the pipe is open, with the helper's log.
using HelperEngineMaker = std::function<std::unique_ptr<Engine>(const LogSink& log)>;

// Runs helper mode for the pipe named on the command line; the process's
// exit code. `make_engine` empty: the platform's screen engine.
int run_helper_mode(std::string_view pipe_name, HelperEngineMaker make_engine = {});

}  // namespace hoplark::host
