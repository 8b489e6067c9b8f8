// The Windows session, desktop and token queries: which session this
// process runs in and whether it is locked, who is signed in at the
// console, whether this process runs as SYSTEM, which desktop receives
// input and how a thread follows it, and locking the workstation from a
// process that runs as SYSTEM. Every failed call is "{call} failed (0x........)".
#pragma once

#include <windows.h>

#include <expected>
#include <optional>
#include <string>

#include "sessions/sessions.h"

namespace hoplark::host::win {

std::expected<SessionInfo, std::string> session_info();
ConsoleSession console_user_sid();
bool running_as_system();
std::optional<std::string> token_user_sid(HANDLE token);

std::optional<std::string> desktop_name(HDESK desktop);
std::optional<std::string> input_desktop_name();

struct DesktopFollowed {
  std::string name;
  bool switched = false;
};
// Puts the calling thread on the desktop that receives input now.
std::expected<DesktopFollowed, std::string> follow_input_desktop();
// Stores the handle in the calling thread's slot and returns what the slot
// held, for the caller to close; the handle left at the thread's end is closed.
std::optional<HDESK> replace_thread_desktop(HDESK desktop);

// The process-wide tracker over the input desktop's name.
InputDesktopTracker& input_desktop_tracker();

// `user_token`: the signed-in user's token, none, or why it could not be had.
std::expected<std::string, std::string> lock_workstation(
    bool nobody_signed_in, const std::expected<std::optional<HANDLE>, std::string>& user_token);
// Starts rundll32's workstation lock under the user's token, with that
// user's environment and the system folder as its current folder.
std::expected<void, std::string> start_lock_workstation_as_user(HANDLE token);

// "{call} failed (0x........)" with the thread's last error.
std::string call_failed(std::string_view call);

}  // namespace hoplark::host::win
