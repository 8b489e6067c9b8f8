/*
 * Answers the Windows session, token and desktop questions for this process, and locks the
 * workstation. Session state comes from WTSQuerySessionInformationW's extended level-1 record,
 * copied into a local layout after a size check; the console user comes from the active console
 * session's token, read between two reads of the session id. A thread follows the input desktop
 * with SetThreadDesktop, and the handle it is put on is kept in a fiber-local slot whose callback,
 * when the thread ends, puts the thread back on its first desktop and closes that handle;
 * release_thread_desktop does the same early. Failures come back as text built by call_failed.
 */
#include "logon/win/desktop.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/win/handles.h"
#include "files/win/folders.h"

namespace hoplark::host::win {

using hoplark::win::last_hresult;
using hoplark::win::OwnedHandle;

namespace {

// The extended session information of level 1, as Windows lays it out
// (the mingw headers lack it).
constexpr int kWtsSessionInfoEx = 25;
// Field order and array sizes follow the layout Windows gives this record; the static_assert below
// holds the whole wrapper to the size Windows fills in.
struct WtsInfoExLevel1 {
  ULONG session_id;
  INT session_state;
  LONG session_flags;
  WCHAR win_station_name[33];
  WCHAR user_name[21];
  WCHAR domain_name[18];
  LARGE_INTEGER logon_time;
  LARGE_INTEGER connect_time;
  LARGE_INTEGER disconnect_time;
  LARGE_INTEGER last_input_time;
  LARGE_INTEGER current_time;
  DWORD incoming_bytes;
  DWORD outgoing_bytes;
  DWORD incoming_frames;
  DWORD outgoing_frames;
  DWORD incoming_compressed_bytes;
  DWORD outgoing_compressed_bytes;
};
struct WtsInfoEx {
  DWORD level;
  union {
    WtsInfoExLevel1 level1;
  } data;
};
static_assert(sizeof(WtsInfoEx) == 232);

// Deleter for unique_ptr, so the WTS buffer is freed with WTSFreeMemory on every return after the
// query.
struct WtsMemoryFree {
  void operator()(void* p) const { WTSFreeMemory(p); }
};

// The thread's desktop slot: the input desktop this thread was last put on,
// and the desktop it had before its first move. A fiber-local slot and not a
// thread_local object: this toolchain's emulated thread-local storage runs
// destructors on storage it has already freed.
struct ThreadDesktop {
  HDESK original;
  HDESK followed;
};

// The thread still uses the followed desktop, and Windows refuses to close a
// desktop a thread of the process is on: the thread goes back to its
// original desktop (the process's, which stays open) first.
bool release(ThreadDesktop* desktop) {
  SetThreadDesktop(desktop->original);
  const bool closed = CloseDesktop(desktop->followed) != FALSE;
  // The slot object is freed whatever the close returns; the result reports only the close.
  delete desktop;
  return closed;
}

// Runs on the ending thread.
void WINAPI close_thread_desktop(void* slot) {
  if (slot != nullptr) release(static_cast<ThreadDesktop*>(slot));
}

DWORD thread_desktop_slot() {
  // Allocated once per process, on the first call; FLS_OUT_OF_INDEXES when no slot could be had,
  // which each caller checks.
  static const DWORD slot = FlsAlloc(close_thread_desktop);
  return slot;
}

std::expected<HDESK, std::string> open_input_desktop() {
  // The caller owns the returned handle and closes it with CloseDesktop.
  HDESK desktop = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (desktop == nullptr) return std::unexpected(call_failed("OpenInputDesktop"));
  return desktop;
}

}  // namespace

// Must run right after the failed call, since it formats the thread's last error as hex.
std::string call_failed(std::string_view call) {
  return fmt::format("{} failed ({})", call, hex_code(last_hresult()));
}

std::expected<SessionInfo, std::string> session_info() {
  DWORD own = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &own)) return std::unexpected(call_failed("ProcessIdToSessionId"));
  SessionInfo info;
  info.own_session = own;
  info.console_session = WTSGetActiveConsoleSessionId();
  LPWSTR raw = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, own, static_cast<WTS_INFO_CLASS>(kWtsSessionInfoEx), &raw,
                                   &bytes)) {
    return std::unexpected(call_failed("WTSQuerySessionInformationW"));
  }
  std::unique_ptr<void, WtsMemoryFree> buffer(raw);
  WtsInfoEx ex{};
  // The answer is copied into an aligned local record only after checking it is at least that
  // large, so a short answer is never read past its end.
  if (raw == nullptr || bytes < sizeof ex) {
    return std::unexpected(std::string("WTSQuerySessionInformationW gave no level 1 answer"));
  }
  std::memcpy(&ex, raw, sizeof ex);
  if (ex.level != 1) return std::unexpected(std::string("WTSQuerySessionInformationW gave no level 1 answer"));
  info.state = static_cast<std::uint32_t>(ex.data.level1.session_state);
  info.lock = lock_state_of_session_flags(ex.data.level1.session_flags);
  // A user name starting with a terminator means the session has no user.
  info.has_user = ex.data.level1.user_name[0] != 0;
  return info;
}

std::optional<std::string> token_user_sid(HANDLE token) {
  DWORD needed = 0;
  // This first call only measures: its failure is expected, and `needed` gets the size the answer
  // takes.
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  if (needed < 16) return std::nullopt;
  // 8-byte aligned storage, the size rounded up to a multiple of 8.
  std::vector<std::uint64_t> storage((needed + 7) / 8);
  // For needed = 44 the vector holds 6 words, so 48 bytes are offered.
  DWORD size = static_cast<DWORD>(storage.size() * 8);
  if (!GetTokenInformation(token, TokenUser, storage.data(), size, &needed)) return std::nullopt;
  return sid_to_string(reinterpret_cast<TOKEN_USER*>(storage.data())->User.Sid);
}

ConsoleSession console_user_sid() {
  // The session id is read before and after the token; if it changed in between, the user read may
  // belong to the old session.
  DWORD first = WTSGetActiveConsoleSessionId();
  if (first == kNoConsoleSession) return {ConsoleUser::unreadable(), std::nullopt, 0};
  ConsoleUser user = ConsoleUser::unreadable();
  HANDLE raw = nullptr;
  if (WTSQueryUserToken(first, &raw)) {
    OwnedHandle token(raw);
    auto sid = token_user_sid(raw);
    if (sid && !sid->empty()) user = ConsoleUser::signed_in(std::move(*sid));
  } else if (GetLastError() == ERROR_NO_TOKEN) {
    user = ConsoleUser::nobody();
  }
  DWORD second = WTSGetActiveConsoleSessionId();
  if (second == first) return {std::move(user), first, 0};
  std::optional<std::uint32_t> session;
  if (second != kNoConsoleSession) session = second;
  // The user is reported unreadable alongside the newer session id, or no session when the console
  // now has none.
  return {ConsoleUser::unreadable(), session, 0};
}

bool running_as_system() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  OwnedHandle token(raw);
  auto sid = token_user_sid(raw);
  // S-1-5-18 is the LocalSystem account's SID.
  return sid && *sid == "S-1-5-18";
}

std::optional<std::string> desktop_name(HDESK desktop) {
  std::vector<wchar_t> name(256, L'\0');
  DWORD needed = 0;
  // 256 wide characters are 512 bytes, the byte size the call takes. The name is cut at its first
  // terminator, so "Default" followed by nulls gives "Default"; a name that does not fit gives
  // none.
  if (!GetUserObjectInformationW(desktop, UOI_NAME, name.data(), 512, &needed)) return std::nullopt;
  std::wstring_view text(name.data(), name.size());
  if (auto end = text.find(L'\0'); end != std::wstring_view::npos) text = text.substr(0, end);
  if (text.empty()) return std::nullopt;
  return hoplark::win::utf8_of_lossy(text);
}

std::optional<std::string> input_desktop_name() {
  auto desktop = open_input_desktop();
  if (!desktop) return std::nullopt;
  auto name = desktop_name(*desktop);
  CloseDesktop(*desktop);
  return name;
}

std::optional<HDESK> replace_thread_desktop(HDESK desktop, HDESK original) {
  DWORD slot = thread_desktop_slot();
  // Without a slot the handle stays open for the process's life: a small
  // leak, where closing it would pull the desktop from under the thread.
  if (slot == FLS_OUT_OF_INDEXES) return std::nullopt;
  // Later moves keep the first original and swap only the followed handle, returning the previous
  // one for the caller to close now that the thread is off it.
  if (auto* kept = static_cast<ThreadDesktop*>(FlsGetValue(slot))) return std::exchange(kept->followed, desktop);
  // First move: the new slot object records where the thread started. When allocation or
  // FlsSetValue fails nothing is stored, the slot stays empty and the handle stays open.
  auto* kept = new (std::nothrow) ThreadDesktop{original, desktop};
  if (kept != nullptr && !FlsSetValue(slot, kept)) delete kept;
  return std::nullopt;
}

bool release_thread_desktop() {
  DWORD slot = thread_desktop_slot();
  if (slot == FLS_OUT_OF_INDEXES) return true;
  auto* kept = static_cast<ThreadDesktop*>(FlsGetValue(slot));
  if (kept == nullptr) return true;
  // The slot is emptied before release, so the callback at the thread's end finds nothing and does
  // not release the same object again.
  FlsSetValue(slot, nullptr);
  return release(kept);
}

std::expected<DesktopFollowed, std::string> follow_input_desktop() {
  auto opened = open_input_desktop();
  if (!opened) return std::unexpected(std::move(opened.error()));
  HDESK desktop = *opened;
  auto name = desktop_name(desktop);
  if (!name) {
    CloseDesktop(desktop);
    return std::unexpected(std::string("the input desktop's name could not be read"));
  }
  // Compared by name, since two handles to one desktop are different values.
  HDESK current = GetThreadDesktop(GetCurrentThreadId());
  auto current_name = current != nullptr ? desktop_name(current) : std::nullopt;
  // Already on the input desktop: the new handle is closed, the thread does not move and the
  // tracker is refreshed with false.
  if (current_name && *current_name == *name) {
    CloseDesktop(desktop);
    input_desktop_tracker().refresh(false);
    return DesktopFollowed{std::move(*name), false};
  }
  // On failure the thread stays where it was, the new handle is closed and the slot is left as it
  // was.
  if (!SetThreadDesktop(desktop)) {
    auto failed = call_failed("SetThreadDesktop");
    CloseDesktop(desktop);
    return std::unexpected(std::move(failed));
  }
  // The thread no longer uses the desktop it followed before, so it closes.
  if (auto previous = replace_thread_desktop(desktop, current)) CloseDesktop(*previous);
  input_desktop_tracker().refresh(true);
  return DesktopFollowed{std::move(*name), true};
}

InputDesktopTracker& input_desktop_tracker() {
  // Built once, on the first call, with input_desktop_name as the way it reads the current name.
  static InputDesktopTracker tracker([] { return input_desktop_name(); });
  return tracker;
}

std::expected<void, std::string> start_lock_workstation_as_user(HANDLE token) {
  wchar_t system_dir[MAX_PATH] = {};
  UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
  // A length of MAX_PATH or more means the folder did not fit; the full path keeps rundll32 from
  // being found by a path search.
  if (length == 0 || length >= MAX_PATH) return std::unexpected(std::string("GetSystemDirectoryW failed"));
  std::wstring application = std::wstring(system_dir, length) + L"\\rundll32.exe";
  // CreateProcessAsUserW may write into the command line, so it gets the buffer of this writable
  // string rather than a literal.
  std::wstring command_line = L"rundll32.exe user32.dll,LockWorkStation";
  // The child gets the user's own environment, not this service's.
  void* environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, token, FALSE)) {
    return std::unexpected(call_failed("CreateEnvironmentBlock"));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring desktop = L"winsta0\\default";
  startup.lpDesktop = desktop.data();
  // No busy cursor on the screen the phone watches while rundll32 starts.
  startup.dwFlags = STARTF_FORCEOFFFEEDBACK;
  PROCESS_INFORMATION process{};
  BOOL started =
      CreateProcessAsUserW(token, application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                           CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, environment, system_dir, &startup, &process);
  // The error text is taken before DestroyEnvironmentBlock, which could change the thread's last
  // error.
  auto failed = started ? std::string() : call_failed("CreateProcessAsUserW");
  DestroyEnvironmentBlock(environment);
  if (!started) return std::unexpected(std::move(failed));
  // Both handles are closed at once: the lock runs on its own and is not waited for.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

std::expected<std::string, std::string> lock_workstation(
    bool nobody_signed_in, const std::expected<std::optional<HANDLE>, std::string>& user_token) {
  // as_user is an error when the token could not be had, empty when there is none, and otherwise a
  // call that starts rundll32 under that token; the lambda copies the handle, which stays the
  // caller's.
  std::expected<std::optional<LockCall>, std::string> as_user = std::optional<LockCall>{};
  if (!user_token) {
    as_user = std::unexpected(user_token.error());
  } else if (*user_token) {
    HANDLE token = **user_token;
    as_user = std::optional<LockCall>([token] { return start_lock_workstation_as_user(token); });
  }
  // The second call locks from this process itself through LockWorkStation; lock_workstation_with
  // decides which of the two calls runs.
  return lock_workstation_with(nobody_signed_in, as_user, []() -> std::expected<void, std::string> {
    if (LockWorkStation()) return {};
    return std::unexpected(call_failed("LockWorkStation"));
  });
}

}  // namespace hoplark::host::win
