// The switches a host process or a user's app remembers between runs, kept in
// a plain settings.json in a records folder. The file is written byte for
// byte the same way every time and read strictly; a load never fails: whatever
// is wrong with the file, the caller gets usable settings and one log line.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "state/records.h"
#include "state/store_json.h"

namespace hoplark::host {

struct Settings {
  bool keep_reachable = true;        // "keepReachable"
  bool open_at_login = false;        // "openAtLogin"
  bool first_pairing_shown = false;  // "firstPairingShown"
  friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::size_t kSettingsMaxDepth = 127;

// The file's exact text: five lines, two-space indentation, final line feed.
std::string render_settings(const Settings& settings);
std::expected<Settings, StoreJsonFault> parse_settings(std::string_view bytes);
// "not the settings at line 1 column 18" and the like.
std::string settings_fault_text(const StoreJsonFault& fault);

IoResult<void> write_settings(const Records& records, const Settings& settings);
Settings load_settings(const Records& records, const LogSink& log);
// Does nothing without a records folder; logs a failed write.
void save_settings(const Records* records, const Settings& settings, const LogSink& log);

}  // namespace hoplark::host
