// The Windows calls of the clean-up's ways of deleting an open entry
// (service/delete_steps.h).
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/error.h"
#include "service/delete_steps.h"

namespace hoplark::host::win {

// Makes the call of `step` on an entry opened with DELETE access: 0, or the
// Windows error.
std::uint32_t set_disposition(HANDLE entry, DeleteStep step);

// Deletes the open entry, whose attributes are `attributes`, the strongest
// way the system knows; its name goes as the handle closes (with POSIX
// deletion), or once every handle to it has closed (the classic mark).
IoResult<void> delete_open_entry(HANDLE entry, DWORD attributes);

}  // namespace hoplark::host::win
