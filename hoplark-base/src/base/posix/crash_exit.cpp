#include <unistd.h>

#include "base/crash_exit.h"

namespace hoplark::detail {

// A terminal shows what abort() writes; there is no box to turn off.
void quiet_crash_reports() {}

void end_process_now(int code) {
  ::_exit(code);
}

}  // namespace hoplark::detail
