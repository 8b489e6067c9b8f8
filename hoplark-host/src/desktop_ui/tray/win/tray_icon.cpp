/*
 * Keeps one notification-area icon in step with two flags, the taskbar theme and whether a phone
 * is connected. redraw turns the drawn picture into an icon handle, and notify_data packs that
 * handle, the callback message and the tip into one record. add, changed and the destructor send
 * that record to the shell. Until add succeeds, a flag change only redraws and sends nothing.
 */
#include "tray/win/tray_icon.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/win/handles.h"
#include "windowing/tray_picture.h"
#include "windowing/win/window_icons.h"
#include "windowing/window_events.h"

namespace hoplark::host::win {

namespace {

// The shell tells icons apart by window and id, so this one id is used for every add, modify and
// delete.
constexpr UINT kIconId = 1;

}  // namespace

TrayIcon::TrayIcon(HWND window, LogSink log)
    : log_(std::move(log)), window_(window), light_(taskbar_uses_light_theme()) {}

TrayIcon::~TrayIcon() {
  if (added_) {
    NOTIFYICONDATAW data = notify_data();
    Shell_NotifyIconW(NIM_DELETE, &data);
    added_ = false;
  }
  icon_.reset();
}

NOTIFYICONDATAW TrayIcon::notify_data() const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(NOTIFYICONDATAW);
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
  // Without NIF_ICON the record still carries the tip and callback message, so an icon can be
  // added even when the first drawing failed.
  if (icon_.get() != nullptr) {
    data.uFlags |= NIF_ICON;
    data.hIcon = icon_.get();
  }
  data.uCallbackMessage = kTrayIconMessage;
  const std::wstring tip = hoplark::win::wide_of(tray_tip(connected_));
  // Cut so that the terminating NUL always fits.
  const std::size_t units = std::min(tip.size(), std::size(data.szTip) - 1);
  std::memcpy(data.szTip, tip.data(), units * sizeof(wchar_t));
  return data;
}

void TrayIcon::add() {
  // Reset first so that if NIM_ADD fails, changed() sends no NIM_MODIFY for an icon the shell does
  // not have.
  added_ = false;
  redraw();
  NOTIFYICONDATAW data = notify_data();
  // Clears an icon left by an earlier run of the taskbar.
  Shell_NotifyIconW(NIM_DELETE, &data);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) {
    log_("tray: the icon could not be added (no taskbar yet?): added when the taskbar comes");
    return;
  }
  // With version 4, lParam's low word carries the event and wParam the anchor point, which is the
  // layout tray_window_event reads.
  data.uVersion = NOTIFYICON_VERSION_4;
  if (!Shell_NotifyIconW(NIM_SETVERSION, &data)) log_("tray: the icon would not take version 4");
  added_ = true;
}

void TrayIcon::redraw() {
  auto icon = make_drawn_icon(small_icon_size(GetDpiForSystem()), light_, connected_);
  if (!icon) {
    log_(fmt::format("tray: the icon could not be drawn ({})",
                     hex_code(hresult_from_windows_error(icon.error().code().value_or(0)))));
    return;
  }
  icon_ = std::move(*icon);
}

void TrayIcon::set_light(bool light) {
  if (light == light_) return;
  light_ = light;
  changed();
}

void TrayIcon::set_connected(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  changed();
}

void TrayIcon::changed() {
  redraw();
  if (added_) {
    NOTIFYICONDATAW data = notify_data();
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
}

}  // namespace hoplark::host::win
