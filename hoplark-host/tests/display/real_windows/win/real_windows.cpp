/*
 * Answers the real-Windows checks' questions about the host and gives them a log and a window
 * helper. Wine is told apart by an ntdll export, elevation is read from the process token, and the
 * program's path comes from its module. PrintedLog keeps its lines in a state shared by every sink
 * it hands out, so all those sinks append to one vector under one mutex.
 */
#include "real_windows/win/real_windows.h"

#include <cstdio>

namespace hoplark::host::real {

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool running_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // The token is closed before the result is tested, so it is released whether or not the query
  // worked.
  const bool ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != FALSE;
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

PrintedLog::PrintedLog(std::string prefix) : prefix_(std::move(prefix)) {}

LogSink PrintedLog::sink() const {
  // The lambda holds copies of the shared state and prefix, so a sink keeps storing and printing
  // after the PrintedLog itself is gone.
  auto state = state_;
  auto prefix = prefix_;
  return LogSink::forwarding([state, prefix](std::string_view text) {
    std::lock_guard lock(state->mutex);
    state->lines.emplace_back(text);
    // %.* prints exactly text.size() characters, because a string_view need not end in a null.
    std::printf("  [%s] %.*s\n", prefix.c_str(), static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
  });
}

std::vector<std::string> PrintedLog::lines() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy made under the lock, so callers can walk it while sinks go on appending.
  return state_->lines;
}

bool PrintedLog::has_line_starting(std::string_view start) const {
  for (const auto& line : lines()) {
    if (line.starts_with(start)) return true;
  }
  return false;
}

bool bring_to_front(HWND window) {
  if (GetForegroundWindow() != window) {
    HWND front = GetForegroundWindow();
    const DWORD own = GetCurrentThreadId();
    const DWORD other = front != nullptr ? GetWindowThreadProcessId(front, nullptr) : 0;
    // Input is joined only when another thread owns the foreground window; with no foreground
    // window, or our own thread in front, it is skipped and never detached.
    const bool joined = other != 0 && other != own && AttachThreadInput(own, other, TRUE) != FALSE;
    ShowWindow(window, SW_SHOW);
    BringWindowToTop(window);
    SetForegroundWindow(window);
    if (joined) AttachThreadInput(own, other, FALSE);
  }
  // Also runs when the window was already in front, and gives false if it is not in front within
  // five seconds.
  return dispatch_until([&] { return GetForegroundWindow() == window; }, std::chrono::seconds(5));
}

std::filesystem::path program_path() {
  // Room for the longest extended-length path; resize then keeps only the n characters written.
  std::wstring path(32'768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

std::filesystem::path program_folder() {
  return program_path().parent_path();
}

}  // namespace hoplark::host::real
