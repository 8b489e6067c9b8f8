// Session, desktop and token facts as plain values, and the decisions taken
// on them: a session's lock state, the console's user, the sign-in desktop
// and its apps by name, the order of the attempts to lock the PC, and the
// announcement of each new input desktop. The Windows calls that read the
// facts live in win/desktop.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace hoplark::host {

enum class LockState : std::uint8_t { Unlocked, Locked, Unknown };

// The kind of an input desktop, by its name: "default" and "winlogon" in
// any case of ASCII letters; anything else, and no name, is Other.
enum class DesktopKind : std::uint8_t { Default, Winlogon, Other };
DesktopKind desktop_kind(const std::optional<std::string>& name);

// The session flags of the extended session information: 0 locked,
// 1 unlocked, anything else unknown.
LockState lock_state_of_session_flags(std::int32_t flags);

inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;
inline constexpr std::uint32_t kSessionStateActive = 0;

// The calling process's session.
struct SessionInfo {
  std::uint32_t own_session = 0;
  std::uint32_t console_session = kNoConsoleSession;
  std::uint32_t state = 0;  // the connect state: 0 active, 1 connected, ... 9 init
  LockState lock = LockState::Unknown;
  bool has_user = false;
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// Locked only for the active console session with a user signed in whose
// flags say locked; Unlocked in every other case.
LockState session_lock_state(const SessionInfo& info);

// Who is signed in at the console.
struct ConsoleUser {
  enum class Kind : std::uint8_t { Nobody, Sid, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string sid;  // the SID's string form, for Sid only

  static ConsoleUser nobody() { return {Kind::Nobody, {}}; }
  static ConsoleUser signed_in(std::string sid) { return {Kind::Sid, std::move(sid)}; }
  static ConsoleUser unreadable() { return {Kind::Unreadable, {}}; }
  friend bool operator==(const ConsoleUser&, const ConsoleUser&) = default;
};

// The console as the console watch keeps it. Two values are the same for
// publishing when session and user agree; the logon count takes no part.
struct ConsoleSession {
  ConsoleUser user;
  std::optional<std::uint32_t> session;
  std::uint64_t logons = 0;
  friend bool operator==(const ConsoleSession& a, const ConsoleSession& b) {
    return a.session == b.session && a.user == b.user;
  }
};

// The image name is exactly `app` (an 11-character name such as
// "LogonUI.exe"), ASCII letters in any case.
bool is_lock_or_logon_app(const std::optional<std::string>& image_name, std::string_view app);

// The last component of an image path; none when there is none.
std::optional<std::string> image_file_name(std::string_view path);

// The image path is the system's own `expected` path (ASCII letters in any
// case) and so names `app`: a program of that name elsewhere does not pass.
bool is_system_app_image(const std::optional<std::string>& image_path, const std::optional<std::string>& expected,
                         std::string_view app);

// On the "winlogon" desktop with a layout whose physical half (bits 16 to
// 31) is US: the caps-lock state; otherwise none.
std::optional<bool> is_winlogon_with_us_layout(std::string_view desktop_name, std::optional<std::uint64_t> layout,
                                               bool caps_lock);

// One attempt to lock the PC: success, or the reason it failed.
using LockCall = std::function<std::expected<void, std::string>()>;

// Locks the workstation: nothing when nobody is signed in, else
// LockWorkStation, else under the signed-in user's token (`as_user`: a way
// to lock under it, none when there is no token, or why it could not be
// had). The success text for the log, or the error text with both reasons.
std::expected<std::string, std::string> lock_workstation_with(
    bool nobody_signed_in, const std::expected<std::optional<LockCall>, std::string>& as_user,
    const LockCall& lock_workstation);

using DesktopObserver = std::function<void(const std::string& name)>;

// Announces each new input desktop name once, in order, to the one observer
// the helper sets; does nothing in a process without an observer. The
// observer runs under the tracker's lock and must not call back into it.
class InputDesktopTracker {
 public:
  explicit InputDesktopTracker(std::function<std::optional<std::string>()> read_input_desktop_name)
      : read_name_(std::move(read_input_desktop_name)) {}

  // False, dropping the observer, when one was set already.
  bool set_observer(DesktopObserver observer);
  // Reads the input desktop's name afresh and announces it when it differs
  // from the last one; an unreadable name after a switch is "\unknown".
  void refresh(bool switched);

 private:
  std::function<std::optional<std::string>()> read_name_;
  std::mutex mu_;
  std::optional<std::string> last_;
  DesktopObserver observer_;
};

inline constexpr std::string_view kUnknownDesktop = "\\unknown";

}  // namespace hoplark::host
