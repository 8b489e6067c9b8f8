// Hoplark-Setup.exe: the installer a person downloads.
#include <windows.h>

#include "window_shell/win/shell.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return hoplark::setup::setup_main();
}
