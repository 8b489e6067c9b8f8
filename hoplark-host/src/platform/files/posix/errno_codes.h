// The Linux file layer's translation of errno into the Windows error codes
// that the stores decide by.
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace hoplark::host {

// Which operation failed: an existing name means 80 for a create and 183 for
// a move or a new folder, as on Windows.
enum class ErrnoContext { Open, Create, Move };

// The Windows code that errno `err` stands for, when it has one.
std::optional<std::uint32_t> windows_code_of_errno(int err, ErrnoContext context);

// An IoError with the Windows code of `err`, or errno's own text and kind.
IoError io_error_of_errno(int err, ErrnoContext context = ErrnoContext::Open);

}  // namespace hoplark::host
