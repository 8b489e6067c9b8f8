/*
 * Reads and writes the current user's open-at-login registry values on Windows. Reads go through a
 * RegistryValueApi adapter into host::read_registry_value, while writes call the registry
 * directly. Open at login counts as set only when the Run value names the given executable. The
 * three-way state then adds the StartupApproved value, read as binary.
 */
#include "tray/win/open_at_login.h"

#include <windows.h>

#include <vector>

#include "base/win/handles.h"
#include "files/win/folders.h"
#include "state/records.h"

namespace hoplark::host::win {

namespace {

using hoplark::win::wide_of;

class WindowsRegistry final : public RegistryValueApi {
 public:
  // An empty buffer passes a null data pointer, so RegGetValueW reports only the needed size in
  // bytes through `size`. The status is returned as a raw number for the caller to interpret.
  std::uint32_t get_value(std::string_view key, std::string_view name, std::uint32_t flags,
                          std::span<std::uint8_t> buffer, std::uint32_t& size) override {
    const std::wstring wide_key = wide_of(key), wide_name = wide_of(name);
    DWORD bytes = size;
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, wide_key.c_str(), wide_name.c_str(), flags, nullptr,
                                        buffer.empty() ? nullptr : buffer.data(), &bytes);
    size = bytes;
    return static_cast<std::uint32_t>(status);
  }
};

}  // namespace

IoResult<RegistryBytes> read_registry_value(std::string_view key, std::string_view name, std::uint32_t flags) {
  WindowsRegistry registry;
  return host::read_registry_value(registry, key, name, flags);
}

IoResult<RegistryBytes> read_app_value(std::string_view key, bool text) {
  return read_registry_value(key, kAppValueName, text ? kRrfRtRegSz : kRrfRtRegBinary);
}

IoResult<std::optional<std::string>> read_run_value() {
  auto bytes = read_app_value(kRunKey, true);
  if (!bytes) return std::unexpected(bytes.error());
  // An absent value is not an error: it reads as none.
  if (!*bytes) return std::optional<std::string>();
  return std::optional<std::string>(run_value_text(**bytes));
}

bool run_value_names(std::string_view exe_path) {
  const auto value = read_run_value();
  // A read failure, an absent value and a value naming another path all give false.
  return value && *value && run_value_is_this_exe(**value, exe_path);
}

bool open_at_login_is_set() {
  const auto path = exe_path_text();
  return path && run_value_names(*path);
}

IoResult<void> write_run_value(bool on, std::string_view exe_path) {
  const std::wstring key = wide_of(kRunKey), name = wide_of(kAppValueName);
  if (on) {
    const std::wstring data = wide_of(run_value_for(exe_path));
    // The size in bytes counts the terminating null: 10 characters give 22 bytes.
    const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), REG_SZ, data.c_str(),
                                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) return std::unexpected(IoError::from_windows(static_cast<std::uint32_t>(status)));
    return {};
  }
  const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str());
  // A value that is already missing counts as switched off.
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(IoError::from_windows(static_cast<std::uint32_t>(status)));
  }
  return {};
}

IoResult<void> set_open_at_login(bool on) {
  const auto path = exe_path_text();
  if (!path) return std::unexpected(path.error());
  return write_run_value(on, *path);
}

std::uint8_t open_at_login_state(bool run_value_names_exe) {
  // StartupApproved is read only when the Run value names the exe; otherwise the state is 0
  // without touching the registry.
  if (!run_value_names_exe) return 0;
  return open_at_login_state_of(true, read_app_value(kStartupApprovedKey, false));
}

}  // namespace hoplark::host::win
