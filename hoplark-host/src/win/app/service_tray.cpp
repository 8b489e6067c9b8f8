// The service's tray on Windows.
#include "win/app/service_tray.h"

#include "win/handles.h"

namespace hoplark::host::win {

int run_service_tray(bool /*per_monitor_dpi*/) { return 1; }

void info_box(HWND owner, std::string_view text) {
  std::wstring wide = hoplark::win::wide_of(text);
  MessageBoxW(owner, wide.c_str(), L"Hoplark", MB_SETFOREGROUND | MB_ICONINFORMATION);
}

}  // namespace hoplark::host::win
