/*
 * Tracks which desktop the capture thread works on and whether the session is locked.
 * capture_follow_input_desktop moves the calling thread to the input desktop by name. A
 * thread_local owner keeps the handle of the desktop switched to open, and closes it on the next
 * switch or when the thread ends. The lock state comes from the WTS extended session record, read
 * through a local copy of its layout.
 */
#include "win/capture/capture_desktop.h"

#include <windows.h>
#include <wtsapi32.h>

#include <fmt/format.h>

#include "win/handles.h"

namespace hoplark::host {

namespace {

// The extended session record (level 1), which this SDK's headers lack.
constexpr int kSessionInfoEx = 25;
struct SessionInfoLevel1 {
  ULONG session_id;
  INT session_state;
  LONG session_flags;
  WCHAR win_station[33];
  WCHAR user_name[21];
  WCHAR domain_name[18];
  LARGE_INTEGER logon_time, connect_time, disconnect_time, last_input_time, current_time;
  DWORD incoming_bytes, outgoing_bytes, incoming_frames, outgoing_frames, incoming_compressed, outgoing_compressed;
};
struct SessionInfoEx {
  DWORD level;
  SessionInfoLevel1 level1;
};
// The buffer is checked against this size before being cast, so the layout must match the one the
// query returns.
static_assert(sizeof(SessionInfoEx) == 232);
constexpr LONG kSessionStateLock = 0;
constexpr LONG kSessionStateUnlock = 1;

std::string failed_text(std::string_view call) {
  return fmt::format("{} failed (0x{:08x})", call, win::last_hresult());
}

std::optional<std::string> desktop_name(HDESK desktop) {
  WCHAR name[256] = {};
  // The size is given in bytes, which is 512 for 256 wide characters.
  if (!GetUserObjectInformationW(desktop, UOI_NAME, name, sizeof(name), nullptr)) return std::nullopt;
  std::size_t n = 0;
  while (n < 256 && name[n] != 0) ++n;
  if (n == 0) return std::nullopt;
  return win::utf8_of_lossy(std::wstring_view(name, n));
}

// The input desktop this thread was last switched to; it must stay open
// while the thread works on it, and is closed when the thread ends.
struct ThreadDesktop {
  HDESK handle = nullptr;
  ThreadDesktop() = default;
  ThreadDesktop(const ThreadDesktop&) = delete;
  ThreadDesktop& operator=(const ThreadDesktop&) = delete;
  ~ThreadDesktop() {
    if (handle != nullptr) CloseDesktop(handle);
  }
};
thread_local ThreadDesktop thread_desktop;

}  // namespace

std::expected<std::pair<std::string, bool>, std::string> capture_follow_input_desktop() {
  HDESK input = OpenInputDesktop(0, FALSE, GENERIC_ALL);
  if (input == nullptr) return std::unexpected(failed_text("OpenInputDesktop"));
  auto name = desktop_name(input);
  if (!name) {
    CloseDesktop(input);
    return std::unexpected(std::string("the input desktop's name could not be read"));
  }
  auto current = capture_thread_desktop_name();
  // Desktops are compared by name. When it is unchanged, the new handle is closed and the thread
  // stays where it is.
  if (current && *current == *name) {
    CloseDesktop(input);
    return std::pair{std::move(*name), false};
  }
  if (!SetThreadDesktop(input)) {
    auto text = failed_text("SetThreadDesktop");
    CloseDesktop(input);
    return std::unexpected(std::move(text));
  }
  // The old handle is closed only after the thread has left it.
  HDESK previous = std::exchange(thread_desktop.handle, input);
  if (previous != nullptr) CloseDesktop(previous);
  return std::pair{std::move(*name), true};
}

std::optional<std::string> capture_thread_desktop_name() {
  // This handle is not owned here, and it is not closed.
  HDESK current = GetThreadDesktop(GetCurrentThreadId());
  if (current == nullptr) return std::nullopt;
  return desktop_name(current);
}

std::expected<SessionLock, std::string> capture_session_lock() {
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
    return std::unexpected(failed_text("ProcessIdToSessionId"));
  LPWSTR buffer = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, static_cast<WTS_INFO_CLASS>(kSessionInfoEx),
                                   &buffer, &bytes))
    return std::unexpected(failed_text("WTSQuerySessionInformationW"));
  std::optional<LONG> flags;
  if (buffer != nullptr && bytes >= sizeof(SessionInfoEx)) {
    const auto* info = reinterpret_cast<const SessionInfoEx*>(buffer);
    // Any answer other than level 1 leaves flags empty, which is reported as a failure.
    if (info->level == 1) flags = info->level1.session_flags;
  }
  // The buffer is freed on every path that received one.
  if (buffer != nullptr) WTSFreeMemory(buffer);
  if (!flags) return std::unexpected(std::string("WTSQuerySessionInformationW gave no level 1 answer"));
  if (*flags == kSessionStateLock) return SessionLock::Locked;
  if (*flags == kSessionStateUnlock) return SessionLock::Unlocked;
  // Any flag value other than the lock or unlock states is reported as Unknown.
  return SessionLock::Unknown;
}

}  // namespace hoplark::host
