/*
 * Classifies a desktop by its name, matching "default" and "winlogon" without regard to ASCII
 * case; a missing name or any other name gives Other.
 */
#include "input_loop/input_sink.h"

#include "text.h"

namespace hoplark::host {

DesktopKind desktop_kind(const std::optional<std::string>& name) {
  if (!name) return DesktopKind::Other;
  if (equals_ignoring_ascii_case(*name, "default")) return DesktopKind::Default;
  if (equals_ignoring_ascii_case(*name, "winlogon")) return DesktopKind::Winlogon;
  return DesktopKind::Other;
}

}  // namespace hoplark::host
