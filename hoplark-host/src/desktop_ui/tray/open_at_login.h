// Open at login is nothing but the current user's Run value "Hoplark", which
// holds the executable's path in double quotes; Task Manager can switch it
// off without removing it through a StartupApproved value. This is the
// portable half: the registry reader's retry rules over an injected
// RegGetValueW, the Run value's text and the entry's state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hoplark::host {

inline constexpr std::string_view kRunKey = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
inline constexpr std::string_view kStartupApprovedKey =
    R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run)";
inline constexpr std::string_view kAppValueName = "Hoplark";
inline constexpr std::uint32_t kRrfRtRegSz = 2;
inline constexpr std::uint32_t kRrfRtRegBinary = 8;
inline constexpr std::uint32_t kRrfRtRegDword = 0x10;

class RegistryValueApi {
 public:
  virtual ~RegistryValueApi() = default;
  // RegGetValueW on HKEY_CURRENT_USER: with an empty buffer it only asks for
  // the size. Gives the Windows result code and sets `size` as Windows does.
  virtual std::uint32_t get_value(std::string_view key, std::string_view name, std::uint32_t flags,
                                  std::span<std::uint8_t> buffer, std::uint32_t& size) = 0;
};

using RegistryBytes = std::optional<std::vector<std::uint8_t>>;  // none: the value is absent

// The value's bytes, read again with a new size while it grows, at most four
// reads in all.
IoResult<RegistryBytes> read_registry_value(RegistryValueApi& api, std::string_view key, std::string_view name,
                                            std::uint32_t flags);

// The Run value's bytes as text: UTF-16LE code units up to the first NUL,
// each unpaired surrogate as U+FFFD.
std::string run_value_text(std::span<const std::uint8_t> bytes);

// 0 when the Run value does not name the executable; else 2 when the
// StartupApproved value's first byte is odd (off in Task Manager), and 1
// when it is even, empty, absent or unreadable.
std::uint8_t open_at_login_state_of(bool run_value_names_exe, const IoResult<RegistryBytes>& approved);

// The Run value for an executable: its path in double quotes.
std::string run_value_for(std::string_view exe_path);

}  // namespace hoplark::host
