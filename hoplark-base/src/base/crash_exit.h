// How a crash ends the process: at once, with the exit code the running
// role gives a crash, and without anything that waits for a person. The C
// runtime of a Windows-subsystem program answers abort() and a failed
// assert() with a modal message box; in the service that box sits unseen
// in session 0 and the process never ends, so the service control manager
// never restarts it, and in the helper it shows on the screen the phone
// watches. Crashes here are abort() (also from the libraries we link),
// a failed assert(), std::terminate and the panic hooks that end with it.
#pragma once

namespace hoplark {

// Makes every crash path end the process with `code`: the terminate
// handler, the handler of the abort signal, and (on Windows) the C
// runtime's and the system's error boxes turned off. Called once a role is
// known, on the main thread, before the role starts any thread.
void install_crash_exit(int code);

// Ends the process now with the code given to install_crash_exit (1 when it
// was never called). For the panic hooks that have told what happened.
[[noreturn]] void crash_exit();

namespace detail {
// The platform's halves.
void quiet_crash_reports();
[[noreturn]] void end_process_now(int code);
}  // namespace detail

}  // namespace hoplark
