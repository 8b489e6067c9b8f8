// The notification-area icon: its state (theme, connected, added) and the
// Windows icon made from the drawn picture.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "windowing/win/app_windows.h"
#include "windowing/win/window_icons.h"

namespace hoplark::host::win {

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
