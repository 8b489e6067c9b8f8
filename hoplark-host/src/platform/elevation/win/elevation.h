// Token elevation of this process or another.
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/error.h"

namespace hoplark::host::win {

Result<bool> token_is_elevated(HANDLE process);
Result<bool> open_process_token_elevation(std::uint32_t pid);

}  // namespace hoplark::host::win
