/*
 * Runs the pair command, which always ends with exit status 1.
 */
#include "win/pairing_window/pair_command.h"

namespace hoplark::host::win {

int run_pair_command() {
  return 1;
}

}  // namespace hoplark::host::win
