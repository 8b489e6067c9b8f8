// Hoplark-Setup's window shell: start-up hardening, the checks that choose
// the first screen, the layered window and its procedure, the loop that
// interleaves messages, the state machine's pump and frame pacing, and the
// effects the state machine asks for.
#pragma once

#include <string>

namespace hoplark::setup {

// The process's whole run; its exit code.
int setup_main();

// Only system32 is searched for DLLs loaded later, and the current
// directory becomes the system directory.
void harden_dll_search();

// 0 when the window was closed; 1 when the window or its back buffer could
// not be made. (A window too large to draw in stops the process instead,
// see Chrome::build.)
int run_app();

// Opens Explorer on the file's folder with the file selected.
void show_in_explorer(const std::u16string& path);

}  // namespace hoplark::setup
