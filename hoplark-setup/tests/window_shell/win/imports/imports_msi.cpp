// A program that imports msi.dll at load time, as Hoplark-Setup.exe once did:
// the import check must refuse it.
#include <windows.h>

#include <msi.h>

int main() {
  return static_cast<int>(MsiCloseAllHandles());
}
