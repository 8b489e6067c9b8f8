#include "pairing/win/shell_apartment.h"

#include <objbase.h>

namespace hoplark::host::win {

ShellApartment::ShellApartment()
    : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}

ShellApartment::~ShellApartment() {
  // S_FALSE counts too: the thread's apartment was already of this kind and
  // each successful call is balanced by one CoUninitialize.
  if (SUCCEEDED(result_)) CoUninitialize();
}

}  // namespace hoplark::host::win
