/*
 * Creates and runs the app's two hidden windows on the UI thread. The host window keeps a
 * HostWindowState pointer in its user data and delivers notices to it. The tray window turns
 * messages into AppEvents on the thread's event queue, and run_window_event_loop drains that queue
 * after each dispatched message. The file also runs the single-instance decision over real Windows
 * calls and hands a second launch to the first instance by posting to its host window. Until
 * create_tray_window has run, taskbar_created_message stays 0, and no message then matches
 * TaskbarCreated.
 */
#include "windowing/win/app_windows.h"

#include <chrono>
#include <cwchar>
#include <optional>
#include <string>
#include <thread>

#include "base/win/handles.h"
#include "windowing/app_messages.h"

namespace hoplark::host::win {

namespace {

using hoplark::win::wide_of;

constexpr wchar_t kTrayClass[] = L"HoplarkTray";
constexpr wchar_t kWindowTitle[] = L"Hoplark";

// Per UI thread; plain values only (Windows' emulated thread-local storage
// cannot run destructors safely). The hook's holder lives as long as the thread.
thread_local UINT taskbar_created_message = 0;
// The holder is reached through a raw pointer, so the thread_local itself stays a plain value with
// no destructor to run.
thread_local std::shared_ptr<const std::function<void()>>* session_end_hook = nullptr;
thread_local bool session_end_hook_held = false;

// GetLastError is read straight after the failing call, before another call can overwrite it.
std::unexpected<Error> windows_failure(std::string_view call) {
  return std::unexpected(Error::windows(call, GetLastError()));
}

WNDCLASSEXW window_class(HINSTANCE module, WNDPROC procedure, const wchar_t* name) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(WNDCLASSEXW);
  wc.lpfnWndProc = procedure;
  wc.hInstance = module;
  wc.lpszClassName = name;
  return wc;
}

// Null until WM_NCCREATE has stored the state pointer.
HostWindowState* state_of(HWND window) {
  return reinterpret_cast<HostWindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

void run_session_end_hook() {
  // The flag blocks re-entry only while the shared pointer is being copied.
  if (session_end_hook == nullptr || session_end_hook_held) return;
  session_end_hook_held = true;
  // Held shared, so that a hook set while this one runs cannot free it.
  const auto hook = *session_end_hook;
  session_end_hook_held = false;
  // The hook runs from its own copy; an empty pointer or an empty function does nothing.
  if (hook && *hook) (*hook)();
}

class WindowsInstanceSystem final : public InstanceSystem {
 public:
  Mutex create_mutex(std::string_view name) override {
    // Cleared first so that a made handle reporting error 0 can be read as a new mutex rather than
    // a stale code.
    SetLastError(0);
    const std::wstring wide = wide_of(name);
    handle_ = CreateMutexW(nullptr, FALSE, wide.c_str());
    const DWORD error = GetLastError();
    return {.made = handle_ != nullptr, .error = error};
  }
  void close_mutex() override {
    if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
  }
  std::uintptr_t find_window(std::string_view class_name) override {
    const std::wstring wide = wide_of(class_name);
    return reinterpret_cast<std::uintptr_t>(FindWindowW(wide.c_str(), nullptr));
  }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds time) override { Sleep(static_cast<DWORD>(time.count())); }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

Result<HostWindow> create_host_window(std::wstring_view class_name) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  if (module == nullptr) return windows_failure("GetModuleHandleW");
  const std::wstring name(class_name);
  const WNDCLASSEXW wc = window_class(module, host_window_proc, name.c_str());
  // An already registered class is accepted, so the host window can be created again in the same
  // process.
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return windows_failure("RegisterClassExW");
  }
  // HostWindow owns the state; the raw pointer passed as the creation parameter is stored at
  // WM_NCCREATE, before CreateWindowExW returns.
  auto state = std::make_unique<HostWindowState>();
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, name.c_str(), kWindowTitle, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                module, state.get());
  if (window == nullptr) return windows_failure("CreateWindowExW");
  return HostWindow(OwnedWindow(window), std::move(state));
}

LRESULT CALLBACK host_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE is the first message that carries the creation parameters, so the state is in
  // place for every later notice.
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(window, message, wparam, lparam);
  }
  if (const auto notice = host_window_notice(message, wparam)) {
    if (HostWindowState* state = state_of(window)) state->deliver(*notice);
    return 1;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

Result<TrayWindow> create_tray_window() {
  HINSTANCE module = GetModuleHandleW(nullptr);
  if (module == nullptr) return windows_failure("GetModuleHandleW");
  // A second registration fails harmlessly; an unregistered class fails below.
  const WNDCLASSEXW wc = window_class(module, tray_window_proc, kTrayClass);
  RegisterClassExW(&wc);
  // 0 when registration fails; tray_window_event then matches nothing against it.
  taskbar_created_message = RegisterWindowMessageW(L"TaskbarCreated");
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, kWindowTitle, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                module, nullptr);
  if (window == nullptr) return windows_failure("CreateWindowExW");
  return TrayWindow{.window = OwnedWindow(window), .taskbar_created = taskbar_created_message};
}

LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Handled here, so tray_window_event never sees WM_ENDSESSION.
  if (message == WM_ENDSESSION) {
    switch (end_session_step(wparam, lparam)) {
      case EndSessionStep::Nothing:
        break;
      case EndSessionStep::Quit:
        state::push_window_event(AppEvent::of(AppEventKind::Quit));
        break;
      case EndSessionStep::RunHook:
        run_session_end_hook();
        break;
    }
    return 0;
  }
  std::optional<std::u16string_view> setting_text;
  // A non-null lParam is read as a NUL-terminated wide string; wchar_t is 16 bits on Windows, so
  // the text reads the same as char16_t.
  if (message == WM_SETTINGCHANGE && lparam != 0) {
    const auto* text = reinterpret_cast<const wchar_t*>(lparam);
    setting_text = std::u16string_view(reinterpret_cast<const char16_t*>(text), std::wcslen(text));
  }
  const auto event = tray_window_event(message, wparam, lparam, taskbar_created_message, setting_text);
  if (event) state::push_window_event(*event);
  // WM_CLOSE is kept from DefWindowProcW, which would destroy the window; quitting goes through
  // the Quit event instead.
  if (message == WM_CLOSE) return 0;
  return DefWindowProcW(window, message, wparam, lparam);
}

Result<void> notify_state_changed(HWND tray_window) {
  // The message is posted, not sent, so the call returns at once; the tray window turns it into
  // StateChanged on its own thread.
  if (!PostMessageW(tray_window, kStateChangedMessage, 0, 0)) return windows_failure("PostMessageW");
  return {};
}

void set_session_end_hook(std::function<void()> hook) {
  // The holder is made once per thread and then kept; each call replaces the hook, while a hook
  // that is already running keeps its own copy.
  if (session_end_hook == nullptr) session_end_hook = new std::shared_ptr<const std::function<void()>>();
  *session_end_hook = std::make_shared<const std::function<void()>>(std::move(hook));
}

SingleInstance claim_single_instance(const LogSink& log, std::string_view mutex_name, std::string_view class_name) {
  WindowsInstanceSystem system;
  return host::claim_single_instance(system, log, mutex_name, class_name);
}

Result<void> hand_over_to_first_instance(HWND window) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // Allows the first instance to bring itself to the front when it handles the second-launch
  // message.
  if (process != 0) AllowSetForegroundWindow(process);
  if (!PostMessageW(window, kSecondLaunchMessage, 0, 0)) return windows_failure("PostMessageW");
  return {};
}

std::optional<int> claim_or_hand_over(const LogSink& log, std::string_view mutex_name, std::string_view class_name,
                                      std::string_view starting_line) {
  const auto claim = claim_single_instance(log, mutex_name, class_name);
  switch (claim.kind) {
    case SingleInstance::Kind::First:
      return std::nullopt;
    case SingleInstance::Kind::Running:
      (void)hand_over_to_first_instance(reinterpret_cast<HWND>(claim.window));
      return 0;
    case SingleInstance::Kind::Starting:
      log(starting_line);
      return 0;
    case SingleInstance::Kind::Refused:
      return 1;
  }
  return 1;
}

bool run_window_event_loop(const std::function<bool(const AppEvent&)>& act) {
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on error, and both end the loop with false.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
    // The window procedures only queue events, so the queue is drained after each message; when
    // act returns false, the loop ends with true.
    while (auto event = state::take_window_event()) {
      if (!act(*event)) return true;
    }
  }
  return false;
}

}  // namespace hoplark::host::win
