// Text from outside (phone names, notes) made fit to show: no control
// characters, and short enough for a menu or a log line.
#pragma once

#include <string>
#include <string_view>

namespace hoplark::host {

// Every C0 control, DEL and C1 control becomes a space.
std::string sanitize_display_text(std::string_view text);
// Sanitized, trimmed of white space, and at most 40 grapheme clusters (39 and
// "…" when longer).
std::string shorten_display_text(std::string_view text);

}  // namespace hoplark::host
