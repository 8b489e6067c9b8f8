// The Linux stand-in for the helper launcher: the same executable in helper
// mode, started with posix_spawn, with one end of a Unix socket pair as its
// pipe at descriptor 3 and the pipe's private name in its command line and
// in HOPLARK_HELPER_PIPE. There is no console session, SYSTEM account or job
// object here: the session id is only logged, the socket's other end went to
// the child alone (so no client check is made), and dropping the helper
// kills it as closing its job would.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/log.h"
#include "process_engine/helper_process.h"

namespace hoplark::host {

// The descriptor and the variable through which a helper finds its pipe.
inline constexpr int kHelperPipeFd = 3;
inline constexpr const char* kHelperPipeVariable = "HOPLARK_HELPER_PIPE";

// Starts `exe --helper NAME` for each helper, which has `pipe_open_limit` to
// open its pipe (tests set it, so that a busy machine decides neither way
// for them).
HelperStarter make_helper_starter(std::filesystem::path exe, LogSink log,
                                  std::chrono::milliseconds pipe_open_limit = kHelperPipeOpenLimit);
// The same with this process's own executable.
HelperStarter make_helper_starter(LogSink log);

}  // namespace hoplark::host
