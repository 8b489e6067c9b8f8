// The notification-area icon: its state (theme, connected, added), the
// Windows icon made from the drawn picture, and the window icons taken from
// the executable's icon resource with the drawn picture as a fallback.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "ui/win/app_windows.h"

namespace hoplark::host::win {

// HKCU ...\Themes\Personalize SystemUsesLightTheme: light when it reads and
// is not 0; a missing key or value means dark.
bool taskbar_uses_light_theme();

// The icon of the picture at `size` (held to 16..256), or the Windows error.
Result<OwnedIcon> make_drawn_icon(std::uint32_t size, bool light, bool connected);

// Sets the window's small and big icons for `dpi` and gives them to the
// caller, who keeps them until the window is gone. Never fails: an icon that
// cannot be loaded or drawn is left out.
std::vector<OwnedIcon> load_window_icons(HWND window, std::uint32_t dpi);

class TrayIcon {
 public:
  TrayIcon(HWND window, LogSink log);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  // Removes the icon from the notification area when it was added.
  ~TrayIcon();

  // Puts the icon into the notification area (again, after the taskbar restarted).
  void add();
  // Draws the icon anew for the current flags at the system DPI; keeps the
  // previous icon when drawing fails. Never talks to the notification area.
  void redraw();
  NOTIFYICONDATAW notify_data() const;

  bool light() const { return light_; }
  bool connected() const { return connected_; }
  bool added() const { return added_; }
  bool has_icon() const { return icon_.get() != nullptr; }
  // When the flag changes: stores it, redraws, and when added sends NIM_MODIFY.
  void set_light(bool light);
  void set_connected(bool connected);

 private:
  void changed();

  OwnedIcon icon_;
  LogSink log_;
  HWND window_;
  bool light_;
  bool connected_ = false;
  bool added_ = false;
};

}  // namespace hoplark::host::win
