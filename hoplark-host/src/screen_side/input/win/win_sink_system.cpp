/*
 * Implements the Windows side of the input sink's system calls. Input records are widened into one
 * SendInput call and then wiped, and pauses wait on a high-resolution waitable timer. The
 * foreground window supplies the keyboard layout and image path. The focused element is asked of
 * UI Automation through raw method slots, on a short-lived thread set to the caller's desktop,
 * with COM set up and torn down there. Locking calls LockWorkStation directly for the standalone
 * sink, while the following sink first looks up its session's user token.
 */
#include "input/win/win_sink_system.h"

#include <objbase.h>
#include <windows.h>
#include <wrl/client.h>
#include <wtsapi32.h>

#include <vector>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/win/handles.h"
#include "logon/win/desktop.h"
#include "logon/win/process_image.h"

namespace hoplark::host::win {

using hoplark::win::OwnedHandle;
using hoplark::win::utf8_of;

namespace {

// Missing from the mingw headers.
constexpr DWORD kCreateWaitableTimerHighResolution = 0x00000002;

// A COM object reached through its table of methods: the mingw headers
// declare no UI Automation client interfaces.
using AnyMethod = void (*)();
// Only the object's first pointer, its method table, is read; method_of indexes it with the slot
// numbers below and casts to the call's type, so slot and signature must match by hand, with
// nothing checked at compile time.
struct ComObject {
  const AnyMethod* methods;
};
template <typename Fn>
Fn method_of(void* object, int index) {
  return reinterpret_cast<Fn>(static_cast<ComObject*>(object)->methods[index]);
}

constexpr GUID kClsidCuiAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
constexpr GUID kIidUiAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
constexpr GUID kIidUiAutomation2 = {0x34723aff, 0x0c9d, 0x49d0, {0x98, 0x96, 0x7a, 0xb5, 0x2d, 0xf8, 0xcd, 0x8a}};
// Method slots, counting IUnknown's three.
constexpr int kGetFocusedElement = 8;       // IUIAutomation
constexpr int kPutConnectionTimeout = 61;   // IUIAutomation2
constexpr int kPutTransactionTimeout = 63;  // IUIAutomation2
constexpr int kGetCurrentProcessId = 20;    // IUIAutomationElement
constexpr int kGetCurrentIsPassword = 35;   // IUIAutomationElement

using GetElementFn = HRESULT(STDMETHODCALLTYPE*)(void*, void**);
using PutTimeoutFn = HRESULT(STDMETHODCALLTYPE*)(void*, DWORD);
using GetIntFn = HRESULT(STDMETHODCALLTYPE*)(void*, int*);
using GetBoolFn = HRESULT(STDMETHODCALLTYPE*)(void*, BOOL*);

using Microsoft::WRL::ComPtr;

// The folder call returns the length written, or a larger needed size when MAX_PATH is too small,
// so both 0 and anything at or above MAX_PATH give none; otherwise the folder and rest are joined
// and converted to UTF-8.
std::optional<std::string> folder_file(UINT (*folder)(LPWSTR, UINT), std::wstring_view rest) {
  wchar_t dir[MAX_PATH] = {};
  UINT length = folder(dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::nullopt;
  return utf8_of(std::wstring(dir, length) + std::wstring(rest));
}

// Adapters with the plain function type that folder_file takes, so both folders share its length
// checks.
UINT system_directory(LPWSTR buffer, UINT size) {
  return GetSystemDirectoryW(buffer, size);
}
UINT windows_directory(LPWSTR buffer, UINT size) {
  return GetSystemWindowsDirectoryW(buffer, size);
}

}  // namespace

SentRecords send_input_records(std::span<const input::NativeInput> records) {
  // The INPUTs are value-initialized, so any field not set for a record's kind is zero.
  std::vector<INPUT> inputs(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    INPUT& in = inputs[i];
    // Any tag other than keyboard is sent as a mouse record.
    if (r.tag == input::NativeInput::kKeyboard) {
      in.type = INPUT_KEYBOARD;
      in.ki.wVk = r.keyboard.vk;
      in.ki.wScan = r.keyboard.scan;
      in.ki.dwFlags = r.keyboard.flags;
    } else {
      in.type = INPUT_MOUSE;
      in.mi.dx = r.mouse.dx;
      in.mi.dy = r.mouse.dy;
      in.mi.mouseData = r.mouse.data;
      in.mi.dwFlags = r.mouse.flags;
    }
  }
  // taken counts the records SendInput accepted, which can be fewer than were given; the last
  // error is read at once, before the wipe or any other call.
  UINT taken = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  DWORD error = GetLastError();
  SecureZeroMemory(inputs.data(), inputs.size() * sizeof(INPUT));
  return {taken, error};
}

void pause_after_text() {
  OwnedHandle timer(CreateWaitableTimerExW(nullptr, nullptr, kCreateWaitableTimerHighResolution, TIMER_ALL_ACCESS));
  LARGE_INTEGER due{};
  // A negative due time is relative, in 100 ns units: 80,000 × 100 ns = 8 ms.
  due.QuadPart = -80'000;  // 8 ms, relative
  // With no timer, or one that can't be armed, Sleep(8) stands in at the system timer's
  // granularity.
  if (!timer.valid() || !SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE)) {
    Sleep(8);
    return;
  }
  // The timer is one-shot (period 0), and OwnedHandle closes it on return.
  WaitForSingleObject(timer.get(), INFINITE);
}

std::optional<std::string> image_path_of_pid(std::uint32_t pid) {
  // Only limited query access is asked; a process that can't be opened, such as one that has
  // already exited, gives none.
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  auto path = process_image_path(process.get(), true);
  if (!path) return std::nullopt;
  return utf8_of(*path);
}

std::optional<std::string> image_name_of_pid(std::uint32_t pid) {
  // None when either the path or its file name can't be had.
  auto path = image_path_of_pid(pid);
  if (!path) return std::nullopt;
  return image_file_name(*path);
}

namespace {

std::optional<FocusedElement> probe_focused_element() {
  // Only S_OK and S_FALSE count as this call's own initialization and get a matching
  // CoUninitialize; any other result is carried on without one. uninit is declared before every
  // ComPtr, so its destructor runs last, after they have released their objects.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  struct Uninit {
    bool on;
    ~Uninit() {
      if (on) CoUninitialize();
    }
  } uninit{init == S_OK || init == S_FALSE};

  ComPtr<IUnknown> automation;
  if (FAILED(CoCreateInstance(kClsidCuiAutomation, nullptr, CLSCTX_INPROC_SERVER, kIidUiAutomation,
                              reinterpret_cast<void**>(automation.GetAddressOf()))) ||
      !automation) {
    return std::nullopt;
  }
  // IUIAutomation2 is optional: without it the default time-outs stand, but when it is present and
  // either time-out can't be set, the probe gives none.
  ComPtr<IUnknown> automation2;
  if (SUCCEEDED(automation->QueryInterface(kIidUiAutomation2, reinterpret_cast<void**>(automation2.GetAddressOf()))) &&
      automation2) {
    void* raw2 = automation2.Get();
    // Bounds the wait at 500 ms to connect and 1000 ms per transaction.
    if (FAILED(method_of<PutTimeoutFn>(raw2, kPutConnectionTimeout)(raw2, 500)) ||
        FAILED(method_of<PutTimeoutFn>(raw2, kPutTransactionTimeout)(raw2, 1000))) {
      return std::nullopt;
    }
  }
  void* raw = automation.Get();
  ComPtr<IUnknown> element;
  if (FAILED(method_of<GetElementFn>(raw, kGetFocusedElement)(raw, reinterpret_cast<void**>(element.GetAddressOf()))) ||
      !element) {
    return std::nullopt;
  }
  void* raw_element = element.Get();
  BOOL is_password = FALSE;
  int pid = 0;
  // Both properties must read, or the answer is none.
  if (FAILED(method_of<GetBoolFn>(raw_element, kGetCurrentIsPassword)(raw_element, &is_password)) ||
      FAILED(method_of<GetIntFn>(raw_element, kGetCurrentProcessId)(raw_element, &pid))) {
    return std::nullopt;
  }
  // The process id comes back as int and is taken as unsigned; the element counts only when its
  // process's image path and file name can both be had.
  auto path = image_path_of_pid(static_cast<std::uint32_t>(pid));
  if (!path || !image_file_name(*path)) return std::nullopt;
  return FocusedElement{std::move(*path), is_password != FALSE};
}

struct FocusProbe {
  HDESK desktop;
  std::optional<FocusedElement> answer;
};

// Runs on the probe thread; answer stays none when the caller's desktop handle is null or the
// switch to it fails.
DWORD WINAPI focus_probe_main(void* context) {
  auto& probe = *static_cast<FocusProbe*>(context);
  set_thread_name("hoplark-focus");
  // The focus asked about is that of the caller's desktop; a new thread
  // starts on the process's. Anywhere else the answer would be wrong.
  if (probe.desktop != nullptr && SetThreadDesktop(probe.desktop)) probe.answer = probe_focused_element();
  return 0;
}

}  // namespace

std::optional<FocusedElement> focused_element() {
  // The probe runs on a thread of its own that ends with it: whatever COM or
  // UI Automation leaves behind (an apartment, a hidden window, a hook) would
  // stop the calling thread from ever changing desktops again, and the input
  // thread must follow the input desktop after a sign-in.
  FocusProbe probe{GetThreadDesktop(GetCurrentThreadId()), std::nullopt};
  // probe lives on this stack; the infinite wait keeps it alive until the thread has written
  // answer and ended, and a thread that can't be created gives none.
  OwnedHandle thread(CreateThread(nullptr, 0, focus_probe_main, &probe, 0, nullptr));
  if (!thread.valid()) return std::nullopt;
  WaitForSingleObject(thread.get(), INFINITE);
  return std::move(probe.answer);
}

input::ScreenMetrics WinSinkSystem::screen_metrics() {
  // Each side is at least 1: GetSystemMetrics gives 0 on failure, and 0, 1 or any negative value
  // all become 1, while 1920 stays 1920.
  auto side = [](int value) { return value < 2 ? 1u : static_cast<std::uint32_t>(value); };
  return {side(GetSystemMetrics(SM_CXSCREEN)), side(GetSystemMetrics(SM_CYSCREEN)),
          GetSystemMetrics(SM_SWAPBUTTON) != 0};
}

std::expected<std::optional<std::string>, std::string> WinSinkSystem::lock_workstation() {
  // The standalone sink locks directly and returns an empty text.
  if (!follows_) {
    if (LockWorkStation()) return std::optional<std::string>{};
    return std::unexpected(call_failed("LockWorkStation"));
  }
  bool nobody = false;
  OwnedHandle token;
  std::expected<std::optional<HANDLE>, std::string> user_token = std::optional<HANDLE>{};
  DWORD session = 0;
  // The session comes from this process; ERROR_NO_TOKEN means nobody is signed in there, and any
  // other failure travels as the token's error text, so win::lock_workstation gets both facts.
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
    user_token = std::unexpected(call_failed("ProcessIdToSessionId"));
  } else if (HANDLE raw = nullptr; WTSQueryUserToken(session, &raw)) {
    // token owns the handle and closes it when the function returns, after win::lock_workstation
    // has used the raw copy kept in user_token.
    token.reset(raw);
    user_token = std::optional<HANDLE>(raw);
  } else if (GetLastError() == ERROR_NO_TOKEN) {
    nobody = true;
  } else {
    user_token = std::unexpected(call_failed("WTSQueryUserToken"));
  }
  auto locked = win::lock_workstation(nobody, user_token);
  if (!locked) return std::unexpected(std::move(locked.error()));
  return std::optional<std::string>(std::move(*locked));
}

std::optional<std::uint64_t> WinSinkSystem::foreground_layout() {
  HWND window = GetForegroundWindow();
  if (window == nullptr) return std::nullopt;
  DWORD thread = GetWindowThreadProcessId(window, nullptr);
  if (thread == 0) return std::nullopt;
  // The HKL's pointer bits are widened to 64 bits; with no foreground window or no owning thread,
  // the result is none.
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(GetKeyboardLayout(thread)));
}

bool WinSinkSystem::caps_lock_on() {
  // The low bit of GetKeyState is the toggle state, so this reports caps lock latched on, not the
  // key held down.
  return (GetKeyState(VK_CAPITAL) & 1) != 0;
}

std::expected<SessionInfo, std::string> WinSinkSystem::session_info() {
  return win::session_info();
}

std::expected<FollowedDesktop, std::string> WinSinkSystem::follow_input_desktop() {
  auto followed = win::follow_input_desktop();
  if (!followed) return std::unexpected(std::move(followed.error()));
  // Only name and switched are carried over into the sink's own type.
  return FollowedDesktop{std::move(followed->name), followed->switched};
}

std::optional<std::string> WinSinkSystem::foreground_image_path() {
  HWND window = GetForegroundWindow();
  if (window == nullptr) return std::nullopt;
  DWORD pid = 0;
  // A window whose process id can't be read leaves pid at 0 and gives none.
  GetWindowThreadProcessId(window, &pid);
  if (pid == 0) return std::nullopt;
  return image_path_of_pid(pid);
}

std::optional<std::string> WinSinkSystem::logon_ui_path() {
  // Built from the folder Windows reports at call time, not a fixed drive.
  return folder_file(system_directory, L"\\LogonUI.exe");
}

std::optional<std::string> WinSinkSystem::lock_app_path() {
  return folder_file(windows_directory, L"\\SystemApps\\Microsoft.LockApp_cw5n1h2txyewy\\LockApp.exe");
}

std::optional<CursorPoint> WinSinkSystem::cursor_position() {
  POINT point{};
  // None when GetCursorPos fails.
  if (!GetCursorPos(&point)) return std::nullopt;
  return CursorPoint{point.x, point.y};
}

}  // namespace hoplark::host::win
