// The few session and desktop calls the capture makes: following the input
// desktop with the capture's thread, naming the thread's desktop, and
// reading whether the session is locked. Failures name the call and the
// thread's last error.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "capture/duplication_capture.h"

namespace hoplark::host {

// Moves the calling thread to the desktop that receives input: its name and
// whether the thread switched, or the failure's text. The desktop handle the
// thread works on stays open until it switches again or ends.
std::expected<std::pair<std::string, bool>, std::string> capture_follow_input_desktop();

// The calling thread's desktop name; none when it cannot be read.
std::optional<std::string> capture_thread_desktop_name();

// Whether the calling process's session is locked, or the failure's text.
std::expected<SessionLock, std::string> capture_session_lock();

}  // namespace hoplark::host
