// The user-interface thread's event model: window procedures only turn the
// messages they care about into AppEvents on their thread's queue, and the
// thread's message loop takes them off after every dispatched message and
// acts on them. The host window's notices go through a small ring of their
// own so that a handler running a nested message loop is never re-entered.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

namespace hoplark::host {

// Numbers of the private messages; other processes of the program post them too.
inline constexpr std::uint32_t kSecondLaunchMessage = 0x8001;  // WM_APP+1, to the host window
inline constexpr std::uint32_t kStateChangedMessage = 0x8002;  // WM_APP+2, to the tray window
inline constexpr std::uint32_t kTrayIconMessage = 0x8003;      // WM_APP+3, the icon's callback

enum class AppEventKind : std::uint32_t {
  StateChanged = 0,
  SecondLaunch = 1,
  PowerChanged = 2,
  TrayMenu = 3,
  TaskbarCreated = 4,
  ThemeChanged = 5,
  NewCode = 6,
  CodeExpired = 7,
  ClosePairing = 8,
  DpiChanged = 9,
  Quit = 10,
};

struct ScreenRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct AppEvent {
  AppEventKind kind = AppEventKind::StateChanged;
  std::int32_t x = 0, y = 0;  // TrayMenu: the screen point
  std::uint32_t dpi = 0;      // DpiChanged: the new DPI
  ScreenRect rect;            // DpiChanged: the suggested window rectangle

  static AppEvent of(AppEventKind kind) {
    AppEvent event;
    event.kind = kind;
    return event;
  }
  static AppEvent tray_menu(std::int32_t x, std::int32_t y) {
    AppEvent event = of(AppEventKind::TrayMenu);
    event.x = x;
    event.y = y;
    return event;
  }
  static AppEvent dpi_changed(std::uint32_t dpi, ScreenRect rect) {
    return AppEvent{.kind = AppEventKind::DpiChanged, .dpi = dpi, .rect = rect};
  }
  friend bool operator==(const AppEvent&, const AppEvent&) = default;
};

namespace state {

// Appends to the calling thread's queue, then wakes the thread's message loop
// (on Windows a WM_NULL posted to the thread itself).
void push_window_event(const AppEvent& event);
// The first event of the calling thread's queue, taken off it. The queue is
// never held while the caller acts on the event, so acting may push more.
std::optional<AppEvent> take_window_event();
// Drops every queued event that `drop` selects; the others keep their order.
void remove_window_events(const std::function<bool(const AppEvent&)>& drop);
// The waker of a new queue: on Windows PostMessageW(no window, WM_NULL), which
// makes the thread's GetMessageW return; a failure is ignored. Nothing on Linux.
void wake_window_thread();
// Replaces the calling thread's waker (tests count wake-ups with it).
void set_window_event_waker(std::function<void()> waker);

}  // namespace state

enum class HostNotice : std::uint32_t { SecondLaunch = 0, PowerChanged = 1 };

// Pushes the AppEvent of a host notice: SecondLaunch 1, PowerChanged 2.
void forward_host_notice(HostNotice notice);

// What the host window keeps behind GWLP_USERDATA.
struct HostWindowState {
  bool delivering = false;
  std::function<void(HostNotice)> callback = forward_host_notice;
  std::deque<HostNotice> notices;
  bool notices_held = false;

  // Hands notices to the callback one at a time, in arrival order; a notice
  // that arrives while the callback runs (a nested message loop) is taken by
  // the delivery loop further up the stack after the callback returns.
  void deliver(HostNotice notice);
};

}  // namespace hoplark::host
