// Open at login on Windows: the current user's Run value "Hoplark" and the
// StartupApproved value that Task Manager writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tray/open_at_login.h"

namespace hoplark::host::win {

// RegGetValueW on HKEY_CURRENT_USER with the given type flags.
IoResult<RegistryBytes> read_registry_value(std::string_view key, std::string_view name, std::uint32_t flags);
// The value "Hoplark" under an HKCU key, as text (REG_SZ) or bytes (REG_BINARY).
IoResult<RegistryBytes> read_app_value(std::string_view key, bool text);
IoResult<std::optional<std::string>> read_run_value();
// Whether the Run value exists and names the executable; every failure counts as no.
bool run_value_names(std::string_view exe_path);
bool open_at_login_is_set();
// On: the quoted path as REG_SZ. Off: the value deleted (already gone is done).
IoResult<void> write_run_value(bool on, std::string_view exe_path);
IoResult<void> set_open_at_login(bool on);
// 0 off, 1 on, 2 on but off in Task Manager.
std::uint8_t open_at_login_state(bool run_value_names_exe);

}  // namespace hoplark::host::win
