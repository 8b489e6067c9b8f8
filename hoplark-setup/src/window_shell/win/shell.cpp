/*
 * Runs the installer's process on its window thread. It narrows DLL lookup, builds the first model
 * from the embedded database and the installed versions, then creates a layered popup sized for
 * its monitor's DPI. One Shell on run_app's stack holds the App, chrome, back buffer and clock,
 * and every handler reaches it only through with_shell. Each loop turn drains the message queue,
 * lets the App's pump produce effects that carry_out performs, then asks next_frame_wait whether
 * to draw now, draw and wait for the compositor, or sleep until input or a wake message.
 */
#include "window_shell/win/shell.h"

#include <windows.h>

#include <dwmapi.h>
#include <objbase.h>
#include <shellscalingapi.h>
#include <shlobj.h>
#include <windowsx.h>

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include "command/embedded_database.h"
#include "command/install_plan.h"
#include "command/product.h"
#include "command/win/install_job.h"
#include "command/win/installed.h"
#include "command/win/system_library.h"
#include "command/win/wide.h"
#include "draw/raster.h"
#include "scene/chrome.h"
#include "scene/layout.h"
#include "scene_input/input.h"
#include "state_machine/app.h"
#include "window_shell/pacing.h"
#include "window_shell/win/post_wake.h"
#include "window_shell/win/surface.h"

namespace hoplark::setup {

namespace {

constexpr wchar_t kClassName[] = L"HoplarkSetup";
constexpr wchar_t kTitle[] = L"Hoplark Setup";
// During a drag Windows runs its own modal move loop and run_app's loop stops, so this timer
// presents a frame about every 16 ms until the move ends.
constexpr UINT_PTR kMoveTimer = 1;
constexpr UINT kMoveFrameMs = 16;

// What the window thread keeps: the portable App with the drawing chrome, the
// back buffer and the clock that only this shell has.
struct Shell {
  App app;
  Chrome chrome;
  Surface surface;
  std::chrono::steady_clock::time_point clock_origin;

  // Milliseconds since clock_origin as a double, the SceneTime every handler passes on.
  SceneTime now() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clock_origin).count();
  }
};

// The thread's Shell, borrowed by one handler at a time; a message that
// arrives while it is borrowed finds it busy and does nothing. The window
// loop owns the Shell; the thread-local slot only points at it (a
// thread_local with a destructor would run it on freed storage with this
// toolchain's emulated thread-local storage).
thread_local Shell* shell_cell = nullptr;
thread_local bool shell_borrowed = false;

template <typename F>
bool with_shell(F&& f) {
  // False when run_app has not yet set the slot or has already cleared it, or when an outer
  // handler holds it, as when SetWindowPos sends messages from inside on_dpi_changed.
  if (!shell_cell || shell_borrowed) return false;
  shell_borrowed = true;
  // Release resets the flag on every way out of this function, so the next message can borrow the
  // Shell again.
  struct Release {
    ~Release() { shell_borrowed = false; }
  } release;
  try {
    f(*shell_cell);
  } catch (...) {
    // Only running out of memory throws here; nothing may unwind through
    // the window procedure, so the message is dropped and the next one
    // tries again.
  }
  return true;
}

// Waits for the compositor's next frame; false when it did not. "dwmapi.dll"
// is not a KnownDLL: it is bound from the system folder on first use.
bool flush_compositor() {
  // Bound once per process; a null pointer means the DLL or its export was not found.
  static const auto dwm_flush = system_function<decltype(&::DwmFlush)>(L"dwmapi.dll", "DwmFlush");
  return dwm_flush != nullptr && SUCCEEDED(dwm_flush());
}

bool animations_enabled() {
  BOOL on = TRUE;
  // When the setting cannot be read, animations stay on.
  if (!SystemParametersInfoW(SPI_GETCLIENTAREAANIMATION, 0, &on, 0)) return true;
  return on != FALSE;
}

std::uint32_t window_dpi(HWND window) {
  UINT dpi = GetDpiForWindow(window);
  // GetDpiForWindow gives 0 on failure; 96 then yields scale 1.
  return dpi == 0 ? 96 : dpi;
}

HICON load_icon(HINSTANCE module, int metric, std::uint32_t dpi) {
  // The icon's side in pixels at this DPI, so Windows need not rescale resource 1.
  int side = GetSystemMetricsForDpi(metric, dpi);
  return static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, 0));
}

void set_window_icons(HWND window, HINSTANCE module, std::uint32_t dpi) {
  if (HICON big = load_icon(module, SM_CXICON, dpi)) SendMessageW(window, WM_SETICON, ICON_BIG, (LPARAM)big);
  if (HICON small = load_icon(module, SM_CXSMICON, dpi)) SendMessageW(window, WM_SETICON, ICON_SMALL, (LPARAM)small);
}

void present(Shell& shell) {
  const SceneTime now = shell.now();
  const auto& frame = Scene::render(shell.chrome, shell.app.scene, now);
  auto& surface = shell.surface;
  const auto bytes = frame.bytes();
  const std::size_t expected = static_cast<std::size_t>(surface.width()) * surface.height() * 4;
  // A frame whose size does not match the buffer, such as one rendered at another scale, is not
  // copied, and the buffer's previous contents are shown instead.
  if (bytes.size() == expected && expected != 0 && frame.width() == surface.width()) {
    std::uint8_t* out = surface.bits();
    for (std::size_t i = 0; i < expected; i += 4) {
      // Swaps the first and third byte of each 4-byte pixel because a 32-bit DIB stores blue
      // first; the second and fourth bytes stay in place.
      out[i] = bytes[i + 2];
      out[i + 1] = bytes[i + 1];
      out[i + 2] = bytes[i];
      out[i + 3] = bytes[i + 3];
    }
  }
  SIZE size{surface.width(), surface.height()};
  POINT source{0, 0};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  UpdateLayeredWindow(static_cast<HWND>(shell.app.window), nullptr, nullptr, &size, surface.dc(), &source, 0, &blend,
                      ULW_ALPHA);
  // Recording the time and clearing the flag let next_frame_wait time the next ambient frame from
  // this one.
  shell.app.last_frame_at = now;
  shell.app.needs_redraw = false;
}

void on_dpi_changed(Shell& shell, std::uint32_t dpi, const RECT& suggested) {
  const float scale = scale_for_dpi(dpi);
  // The buffer is made first: when that fails, the Shell, the scale and the window's position all
  // stay as they were.
  auto surface = Surface::create(Chrome::width_at(scale), Chrome::height_at(scale));
  if (!surface) return;
  auto chrome = Chrome::build(scale);
  shell.surface = std::move(*surface);
  shell.chrome = std::move(chrome);
  shell.app.scale = scale;
  // The suggested position is kept but the size is the new buffer's, so the window and its layered
  // bitmap match.
  SetWindowPos(static_cast<HWND>(shell.app.window), nullptr, suggested.left, suggested.top, shell.surface.width(),
               shell.surface.height(), SWP_NOZORDER | SWP_NOACTIVATE);
  present(shell);
}

DWORD WINAPI install_thread(void* parameter) {
  // Takes back ownership of the job spawn_install released, so it is freed when the thread ends.
  std::unique_ptr<InstallJob> job(static_cast<InstallJob*>(parameter));
  install_thread_main(std::move(*job));
  return 0;
}

void spawn_install(InstallJob job) {
  auto owned = std::make_unique<InstallJob>(std::move(job));
  HANDLE thread = CreateThread(nullptr, 0, install_thread, owned.get(), 0, nullptr);
  if (thread) {
    // Ownership passes to the thread only once it exists; closing the handle does not stop the
    // thread.
    owned.release();
    CloseHandle(thread);
    return;
  }
  // Without its thread the job never answers: the window would wait in
  // "starting" for ever, unable to close. Its failure answers instead.
  std::uint32_t code = GetLastError();
  // The job's own queue and window carry the failure, so the state machine receives it like any
  // other install event; a zero last error is replaced by kErrorWithoutCode.
  EventQueue::send(owned->queue, owned->window, install_event::Failed{code == 0 ? kErrorWithoutCode : code});
}

void carry_out(Shell& shell, std::vector<Effect> effects) {
  HWND window = static_cast<HWND>(shell.app.window);
  for (auto& effect : effects) {
    if (auto* spawn = std::get_if<effect::SpawnInstall>(&effect)) {
      spawn_install(std::move(spawn->job));
    } else if (std::holds_alternative<effect::OpenProgram>(effect)) {
      // The window closes only when the installed program was opened; otherwise it stays.
      if (open_installed_program(window)) DestroyWindow(window);
    } else if (auto* log = std::get_if<effect::ShowLog>(&effect)) {
      show_in_explorer(log->log_path);
    } else if (std::holds_alternative<effect::CloseWindow>(effect)) {
      DestroyWindow(window);
    } else if (std::holds_alternative<effect::Flash>(effect)) {
      // The taskbar button flashes only when the window is not already in front; FLASHW_TIMERNOFG
      // keeps it flashing until it is.
      if (GetForegroundWindow() != window) {
        FLASHWINFO flash{sizeof(FLASHWINFO), window, FLASHW_TRAY | FLASHW_TIMERNOFG, 3, 0};
        FlashWindowEx(&flash);
      }
    }
  }
}

// A point on the screen in window units.
std::optional<std::pair<float, float>> window_units(HWND window, POINT screen, float scale) {
  RECT rect;
  if (!GetWindowRect(window, &rect)) return std::nullopt;
  // Dividing by scale turns physical pixels into layout units; for example, 150 pixels at scale
  // 1.5 is 100.
  return std::pair{static_cast<float>(screen.x - rect.left) / scale, static_cast<float>(screen.y - rect.top) / scale};
}

LRESULT CALLBACK wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // These are decoded for every message but read only by the mouse cases; WM_NCHITTEST gives
  // screen coordinates, and the others give client coordinates.
  const int x = GET_X_LPARAM(lparam), y = GET_Y_LPARAM(lparam);
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      // Returning without DefWindowProcW keeps the window open: on_close decides, and closing
      // happens through a CloseWindow effect.
      with_shell([](Shell& s) { on_close(s.app, s.now()); });
      return 0;
    case WM_SETTINGCHANGE:
      with_shell([](Shell& s) {
        s.app.scene.animations = animations_enabled();
        s.app.needs_redraw = true;
      });
      // Passes on to DefWindowProcW so the default handling still runs.
      break;
    case WM_SETCURSOR: {
      // Outside the client area, DefWindowProcW picks the cursor.
      if (LOWORD(lparam) != HTCLIENT) break;
      bool hand = false;
      with_shell([&](Shell& s) {
        POINT cursor;
        if (!GetCursorPos(&cursor)) return;
        if (auto at = window_units(window, cursor, s.app.scale)) {
          hand = Scene::hit_test(s.app.scene, at->first, at->second) != Control::None;
        }
      });
      SetCursor(LoadCursorW(nullptr, hand ? IDC_HAND : IDC_ARROW));
      // TRUE tells Windows the cursor is set, so the default handler does not reset it to the
      // class arrow.
      return TRUE;
    }
    case WM_NCHITTEST: {
      // Only in_caption's band reports HTCAPTION, which lets Windows drag the borderless window; a
      // busy Shell leaves the point as client area.
      LRESULT hit = HTCLIENT;
      with_shell([&](Shell& s) {
        if (auto at = window_units(window, POINT{x, y}, s.app.scale); at && in_caption(at->first, at->second)) {
          hit = HTCAPTION;
        }
      });
      return hit;
    }
    case WM_KEYDOWN:
      // GetKeyState's high bit, which makes the value negative, means Shift is down.
      with_shell([&](Shell& s) { on_key_down(s.app, static_cast<int>(wparam), GetKeyState(VK_SHIFT) < 0, s.now()); });
      return 0;
    case WM_TIMER:
      if (wparam != kMoveTimer) break;
      with_shell([](Shell& s) { present(s); });
      return 0;
    case WM_MOUSEMOVE:
      with_shell([&](Shell& s) {
        // Mouse-leave tracking is requested only when on_mouse_move asks for it.
        if (on_mouse_move(s.app, x, y, s.now())) {
          TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, window, 0};
          TrackMouseEvent(&track);
        }
      });
      return 0;
    case WM_LBUTTONDOWN:
      with_shell([&](Shell& s) {
        // Capture keeps button messages coming to this window if the pointer leaves it during a
        // press.
        if (on_mouse_down(s.app, x, y, s.now())) SetCapture(window);
      });
      return 0;
    case WM_LBUTTONUP:
      // Capture is released before the Shell is borrowed, so it is freed even when the Shell is
      // busy.
      ReleaseCapture();
      with_shell([&](Shell& s) { on_mouse_up(s.app, x, y, s.now()); });
      return 0;
    case WM_ENTERSIZEMOVE:
      SetTimer(window, kMoveTimer, kMoveFrameMs, nullptr);
      break;
    case WM_EXITSIZEMOVE:
      KillTimer(window, kMoveTimer);
      break;
    case WM_MOUSELEAVE:
      with_shell([](Shell& s) { on_mouse_leave(s.app); });
      return 0;
    case WM_DPICHANGED:
      // For WM_DPICHANGED, lparam points at the rectangle Windows suggests for the new DPI.
      with_shell([&](Shell& s) { on_dpi_changed(s, LOWORD(wparam), *reinterpret_cast<const RECT*>(lparam)); });
      return 0;
    case kInstallEventMessage:
      return 0;  // it only wakes the loop for the next pump
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

struct MonitorInfo {
  ScreenRect work;
  std::uint32_t dpi = 96;
};

MonitorInfo monitor_under_cursor() {
  POINT cursor{0, 0};
  // On failure the origin is used; MONITOR_DEFAULTTOPRIMARY gives the primary monitor when no
  // monitor contains the point.
  if (!GetCursorPos(&cursor)) cursor = {0, 0};
  HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
  MonitorInfo info;
  MONITORINFO mi{};
  mi.cbSize = sizeof(mi);
  // When this fails, the work area stays all zeros.
  if (GetMonitorInfoW(monitor, &mi)) {
    info.work = {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom};
  }
  UINT dx = 96, dy = 96;
  // Only the horizontal DPI is used; on failure it stays 96.
  if (SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dx, &dy))) info.dpi = dx;
  return info;
}

// The first model: the digest of the embedded database and what is
// installed.
struct StartState {
  SetupModel model;
  std::optional<EmbeddedDatabase> database;
};

StartState start_state() {
  // A version text that fails to parse counts as 0.0.0.
  const Version own = Version::parse(kOwnVersionText).value_or(Version{});
  EmbeddedDatabase database = embedded_database();
  const bool intact = digest_matches(database.bytes, database.digest).has_value();
  auto installed = installed_versions();
  StartState start{initial_model(own, installed, intact), std::nullopt};
  // The database is kept only when its digest matches, and the model is told whether it did.
  if (intact) start.database = database;
  return start;
}

}  // namespace

void harden_dll_search() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small;
  // only a length from 1 to MAX_PATH - 1 means the whole path was written.
  if (length >= 1 && length <= MAX_PATH - 1) SetCurrentDirectoryW(system);
}

void show_in_explorer(const std::u16string& path) {
  // A path that cannot become an item list opens nothing.
  if (PIDLIST_ABSOLUTE list = ILCreateFromPathW(wide(path))) {
    SHOpenFolderAndSelectItems(list, 0, nullptr, 0);
    ILFree(list);
  }
}

int run_app() {
  // Set before any window exists, so the window receives per-monitor DPI messages such as
  // WM_DPICHANGED.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // Starts apartment-threaded COM on this thread for the shell calls that show_in_explorer makes.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  StartState start = start_state();
  const bool animations = animations_enabled();
  const MonitorInfo monitor = monitor_under_cursor();
  float scale = scale_for_dpi(monitor.dpi);

  // Clearing the last error lets a null module that reports no error be told apart from a real
  // failure.
  SetLastError(0);
  HINSTANCE module = GetModuleHandleW(nullptr);
  if (!module && GetLastError() != 0) return 1;
  HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
  // The clamped DPI recovered from the scale; for example, 1.5 gives 144.
  const std::uint32_t dpi = static_cast<std::uint32_t>(scale * 96);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = wnd_proc;
  wc.hInstance = module;
  wc.hIcon = load_icon(module, SM_CXICON, dpi);
  wc.hCursor = arrow;
  wc.lpszClassName = kClassName;
  wc.hIconSm = load_icon(module, SM_CXSMICON, dpi);
  RegisterClassExW(&wc);

  WindowPlacement place = place_window(monitor.work, scale);
  HWND window =
      CreateWindowExW(WS_EX_LAYERED | WS_EX_APPWINDOW, kClassName, kTitle, WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX,
                      place.x, place.y, place.width, place.height, nullptr, nullptr, module, nullptr);
  if (!window) return 1;
  // The window can land at a different DPI than the cursor's monitor reported, so the window's own
  // DPI sets the final scale, position and icons.
  const std::uint32_t own_dpi = window_dpi(window);
  scale = scale_for_dpi(own_dpi);
  place = place_window(monitor.work, scale);
  SetWindowPos(window, nullptr, place.x, place.y, place.width, place.height, SWP_NOZORDER | SWP_NOACTIVATE);
  set_window_icons(window, module, own_dpi);

  auto surface = Surface::create(Chrome::width_at(scale), Chrome::height_at(scale));
  if (!surface) return 1;
  auto chrome = Chrome::build(scale);
  Scene scene;
  scene.model = start.model;
  scene.animations = animations;
  Shell shell{App(window, scale, scene, start.model, start.database, post_message_wake()), std::move(chrome),
              std::move(*surface), std::chrono::steady_clock::now()};
  // The slot points at the Shell on this stack; forget_shell is declared after it and so is
  // destroyed first, leaving the slot null before the Shell goes.
  shell_cell = &shell;
  struct ForgetShell {
    ~ForgetShell() { shell_cell = nullptr; }
  } forget_shell;

  // The first frame is drawn into the layered window before it is shown, so it never appears
  // blank.
  with_shell([](Shell& s) { present(s); });
  ShowWindow(window, SW_SHOW);
  SetForegroundWindow(window);

  int exit_code = 0;
  for (;;) {
    MSG msg;
    bool quit = false;
    // Every pending message is handled before the pump runs, so the pump sees all input and wake
    // messages that arrived in this turn.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = true;
        exit_code = static_cast<int>(msg.wParam);
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (quit) break;
    // Effects are carried out in the same turn the pump produces them.
    with_shell([](Shell& s) { carry_out(s, s.app.pump(s.now())); });
    FrameWait wait{};
    with_shell(
        [&](Shell& s) { wait = next_frame_wait(s.app, IsIconic(static_cast<HWND>(s.app.window)) != FALSE, s.now()); });
    switch (wait.kind) {
      case FrameWait::Kind::Animate:
        with_shell([](Shell& s) { present(s); });
        // Without a compositor to wait on, a 16 ms sleep paces animation instead of spinning.
        if (!flush_compositor()) Sleep(16);
        break;
      case FrameWait::Kind::PresentNow:
        with_shell([](Shell& s) { present(s); });
        break;
      case FrameWait::Kind::Wait:
        // Returns on any new input or posted message, including a wake from the install thread, or
        // once wait.ms has passed.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, wait.ms, QS_ALLINPUT);
        break;
    }
  }
  return exit_code;
}

int setup_main() {
  // DLL lookup is narrowed before run_app loads anything.
  harden_dll_search();
  return run_app();
}

}  // namespace hoplark::setup
