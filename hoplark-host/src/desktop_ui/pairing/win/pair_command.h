// `--pair`: a copy that is not elevated asks for administrator approval and
// starts an elevated copy of itself; the elevated copy asks the service for a
// code and shows it in the pairing window until a phone pairs or the window
// is closed.
#pragma once

namespace hoplark::host::win {

// The process exit code: 0 the approved copy was started or the window loop
// ended, 1 a failure, 3 the user declined the approval.
int run_pair_command();

}  // namespace hoplark::host::win
