// Acting for a control-pipe client just long enough to read who it is.
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/error.h"
#include "pipes/pipe_client.h"

namespace hoplark::host::win {

// The one 32-bit answer of GetTokenInformation for `info`.
Result<std::uint32_t> token_u32(HANDLE token, TOKEN_INFORMATION_CLASS info);

// Reads the facts of the client whose token this thread impersonates.
Result<PipeCaller> read_pipe_caller();

using PipeCallerReader = Result<PipeCaller> (*)();

// Impersonates the pipe's client just long enough to read its facts, with
// acting_as_pipe_client set throughout. A failed revert ends the process at
// once: it never goes on with the client's identity.
Result<PipeCaller> as_pipe_client(HANDLE pipe, PipeCallerReader read = read_pipe_caller);

}  // namespace hoplark::host::win
