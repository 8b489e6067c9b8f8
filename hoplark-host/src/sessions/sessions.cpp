/*
 * Decides on plain session and desktop facts: names compared with ASCII case folding, a lock state
 * from session fields, image paths matched against the system's own path, and the fallback order
 * for locking the PC. InputDesktopTracker pairs a name reader with one observer under one mutex,
 * so refreshes from any thread announce names in order and never the same name twice in a row.
 */
#include "sessions/sessions.h"

#include <fmt/format.h>

#include "base/text.h"

namespace hoplark::host {

DesktopKind desktop_kind(const std::optional<std::string>& name) {
  if (!name) return DesktopKind::Other;
  if (equals_ignoring_ascii_case(*name, "default")) return DesktopKind::Default;
  if (equals_ignoring_ascii_case(*name, "winlogon")) return DesktopKind::Winlogon;
  return DesktopKind::Other;
}

LockState lock_state_of_session_flags(std::int32_t flags) {
  switch (flags) {
    case 0:
      return LockState::Locked;
    case 1:
      return LockState::Unlocked;
    default:
      return LockState::Unknown;
  }
}

LockState session_lock_state(const SessionInfo& info) {
  // All four conditions must hold; an Unknown lock field, another session or no user all give
  // Unlocked, never Unknown.
  bool locked = info.own_session == info.console_session && info.state == kSessionStateActive && info.has_user &&
                info.lock == LockState::Locked;
  return locked ? LockState::Locked : LockState::Unlocked;
}

bool is_lock_or_logon_app(const std::optional<std::string>& image_name, std::string_view app) {
  // The length checks let a name of another length fail before the case-folding compare; an `app`
  // that is not 11 characters never matches.
  return image_name && image_name->size() == 11 && app.size() == 11 && equals_ignoring_ascii_case(*image_name, app);
}

std::optional<std::string> image_file_name(std::string_view path) {
  // Either separator counts, so "a\\b/c.exe" gives "c.exe"; a path ending in a separator gives
  // none.
  auto cut = path.find_last_of("\\/");
  auto name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool is_system_app_image(const std::optional<std::string>& image_path, const std::optional<std::string>& expected,
                         std::string_view app) {
  if (!image_path || !expected || !equals_ignoring_ascii_case(*image_path, *expected)) return false;
  return is_lock_or_logon_app(image_file_name(*image_path), app);
}

std::optional<bool> is_winlogon_with_us_layout(std::string_view desktop_name, std::optional<std::uint64_t> layout,
                                               bool caps_lock) {
  if (!equals_ignoring_ascii_case(desktop_name, "winlogon") || !layout) return std::nullopt;
  // Only bits 16 to 31 are compared: 0x04090409 passes, while 0x00000409 has 0 there and gives
  // none.
  if (((*layout >> 16) & 0xFFFF) != 0x0409) return std::nullopt;
  return caps_lock;
}

std::expected<std::string, std::string> lock_workstation_with(
    bool nobody_signed_in, const std::expected<std::optional<LockCall>, std::string>& as_user,
    const LockCall& lock_workstation) {
  if (nobody_signed_in) return "lock: nothing to lock";
  // LockWorkStation is tried first; the user's token is tried only when it fails, and the success
  // text names the way that worked.
  auto first = lock_workstation();
  if (first) return "lock: LockWorkStation";
  std::string second;
  if (!as_user) {
    second = as_user.error();
  } else if (!*as_user) {
    second = "nobody is signed in";
  } else if (auto done = (**as_user)(); done) {
    return "lock: as the signed-in user";
  } else {
    second = done.error();
  }
  return std::unexpected(fmt::format("lock: {}, and as the signed-in user: {}", first.error(), second));
}

bool InputDesktopTracker::set_observer(DesktopObserver observer) {
  std::lock_guard lock(mu_);
  if (observer_) return false;
  observer_ = std::move(observer);
  return true;
}

void InputDesktopTracker::refresh(bool switched) {
  std::lock_guard lock(mu_);
  if (!observer_) return;
  auto name = read_name_();
  if (!name) {
    if (!switched) return;
    name = std::string(kUnknownDesktop);
  }
  if (last_ && *last_ == *name) return;
  observer_(*name);
  last_ = std::move(name);
}

}  // namespace hoplark::host
