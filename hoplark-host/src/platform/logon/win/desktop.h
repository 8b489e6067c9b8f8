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

#include "logon/sessions.h"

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
// Puts the calling thread on the desktop that receives input now. The handle
// it opens for that is closed when the thread moves on or ends; at its end
// the thread goes back to the desktop it had before its first move.
std::expected<DesktopFollowed, std::string> follow_input_desktop();
// Stores the handle, which the calling thread has just been put on, in the
// thread's slot and returns what the slot held, for the caller to close.
// `original`: the desktop the thread was on before; the first store keeps
// it, and at the thread's end the thread goes back there and the handle
// still in the slot is closed.
std::optional<HDESK> replace_thread_desktop(HDESK desktop, HDESK original);
// What the thread's end does, done now: puts the calling thread back on the
// desktop it had before its first move and closes the handle in its slot.
// False when that handle could not be closed.
bool release_thread_desktop();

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
