// The app's two hidden top-level windows and their procedures: the host
// window (what a second launch looks for, and the power broadcasts) and the
// tray window (the icon's owner: its callbacks, the taskbar's restart, theme
// changes, WM_CLOSE, the session's end, and WM_APP+2 from other threads).
// The procedures only push AppEvents; the thread's loop acts on them. Also
// the one-instance claim with its hand-over, and owners of window handles,
// icons and menus.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "windowing/single_instance.h"
#include "windowing/window_events.h"

namespace hoplark::host::win {

// Each owner releases its handle once when dropped; a failed release is ignored.
class OwnedIcon {
 public:
  OwnedIcon() = default;
  explicit OwnedIcon(HICON icon) : icon_(icon) {}
  OwnedIcon(OwnedIcon&& o) noexcept : icon_(std::exchange(o.icon_, nullptr)) {}
  OwnedIcon& operator=(OwnedIcon&& o) noexcept {
    if (this != &o) reset(std::exchange(o.icon_, nullptr));
    return *this;
  }
  ~OwnedIcon() { reset(); }
  HICON get() const { return icon_; }
  void reset(HICON icon = nullptr) {
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = icon;
  }

 private:
  HICON icon_ = nullptr;
};

class OwnedWindow {
 public:
  OwnedWindow() = default;
  explicit OwnedWindow(HWND window) : window_(window) {}
  OwnedWindow(OwnedWindow&& o) noexcept : window_(std::exchange(o.window_, nullptr)) {}
  OwnedWindow& operator=(OwnedWindow&& o) noexcept {
    if (this != &o) {
      reset();
      window_ = std::exchange(o.window_, nullptr);
    }
    return *this;
  }
  ~OwnedWindow() { reset(); }
  HWND get() const { return window_; }
  void reset() {
    if (window_ != nullptr) DestroyWindow(std::exchange(window_, nullptr));
  }

 private:
  HWND window_ = nullptr;
};

class OwnedMenu {
 public:
  explicit OwnedMenu(HMENU menu) : menu_(menu) {}
  OwnedMenu(const OwnedMenu&) = delete;
  OwnedMenu& operator=(const OwnedMenu&) = delete;
  ~OwnedMenu() {
    if (menu_ != nullptr) DestroyMenu(menu_);
  }
  HMENU get() const { return menu_; }

 private:
  HMENU menu_;
};

// The host window and its state; the window is destroyed before the state
// is freed, so no message can reach freed state.
class HostWindow {
 public:
  HostWindow(HostWindow&&) noexcept = default;
  HostWindow& operator=(HostWindow&& o) noexcept {
    if (this != &o) {
      window_.reset();
      window_ = std::move(o.window_);
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~HostWindow() { window_.reset(); }
  HWND get() const { return window_.get(); }
  HostWindowState& state() { return *state_; }

 private:
  friend Result<HostWindow> create_host_window(std::wstring_view class_name);
  HostWindow(OwnedWindow window, std::unique_ptr<HostWindowState> state)
      : window_(std::move(window)), state_(std::move(state)) {}
  OwnedWindow window_;
  std::unique_ptr<HostWindowState> state_;
};

struct TrayWindow {
  OwnedWindow window;
  UINT taskbar_created = 0;
  HWND get() const { return window.get(); }
};

// "HoplarkHost" for the standalone host, "HoplarkServiceTray" for the
// service's tray. A failure is the Windows error of the failing call.
Result<HostWindow> create_host_window(std::wstring_view class_name);
LRESULT CALLBACK host_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Creating it twice in one process works: the class is registered once.
Result<TrayWindow> create_tray_window();
LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// WM_APP+2 to the tray window: the shared state changed.
Result<void> notify_state_changed(HWND tray_window);

// What the calling thread's tray window runs when the Windows session ends
// without closing the app (the standalone host tells its phone goodbye).
void set_session_end_hook(std::function<void()> hook);

// "Local\Hoplark.Host" with "HoplarkHost", or "Local\Hoplark.Tray" with
// "HoplarkServiceTray".
SingleInstance claim_single_instance(const LogSink& log, std::string_view mutex_name, std::string_view class_name);
// Lets the first instance come to the front, then posts it WM_APP+1.
Result<void> hand_over_to_first_instance(HWND window);

// Claims the session's one instance: none when this copy goes on, else the
// exit code it ends with (0 after handing the launch to a running first
// instance, or when another is still starting, which `starting_line` logs).
std::optional<int> claim_or_hand_over(const LogSink& log, std::string_view mutex_name, std::string_view class_name,
                                      std::string_view starting_line);

// The user-interface thread's message loop: after each dispatched message,
// every queued event in order, until `act` returns false. True when `act`
// ended it, false when the thread's message queue ended (WM_QUIT, or
// GetMessageW failed).
bool run_window_event_loop(const std::function<bool(const AppEvent&)>& act);

}  // namespace hoplark::host::win
