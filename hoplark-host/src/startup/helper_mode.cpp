#include "startup/helper_mode.h"

#include <atomic>

namespace hoplark::host {

namespace {
// One process-wide flag, atomic so any thread may read it; nothing here ever clears it.
std::atomic<bool> helper_process_flag{false};
}  // namespace

void set_helper_process_flag() {
  helper_process_flag.store(true);
}
bool in_helper_process() {
  return helper_process_flag.load();
}

}  // namespace hoplark::host
