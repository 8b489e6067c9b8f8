// The service's secured folders: users and security descriptors as the
// folder check compares them, and the check that makes sure a folder is the
// service's own before anything is kept in it.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "files/file_layer.h"

namespace hoplark::host {

// How logs show a user: "user ...-1001", or "user ...-?" when the SID's last
// part is not all digits.
std::string short_user_sid(std::string_view sid);

inline constexpr std::string_view kSystemSid = "S-1-5-18";
inline constexpr std::string_view kDataFolderSddl = "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;0x130089;;;BA)";
inline constexpr std::string_view kLogsFolderSddl =
    "O:SYG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;0x130089;;;BA)(A;OICI;FR;;;BU)";

// One access rule as the folder check compares it.
struct AccessEntry {
  std::string account;  // a SID's text, or a description of a rule that cannot be compared
  std::uint32_t mask = 0;
  std::uint8_t flags = 0;  // OI 0x01, CI 0x02, NP 0x04, IO 0x08, inherited 0x10
  friend auto operator<=>(const AccessEntry&, const AccessEntry&) = default;
};

inline constexpr std::uint8_t kInheritedAce = 0x10;

// The allow rules of an SDDL text's DACL. Reads only the subset that the
// program's own descriptors use; anything else is an error text.
Result<std::vector<AccessEntry>> parse_sddl(std::string_view sddl);

// What the folder check learns about a path, without following a link there.
struct FolderSecurity {
  bool exists = false;
  bool reparse_point = false;
  std::optional<std::string> owner;
  bool is_protected = false;  // the DACL does not inherit from the parent
  std::vector<AccessEntry> entries;
};

// Why a folder is not the service's own, in the order the checks run; none
// when it is (or does not exist).
std::optional<std::string> folder_security_mismatch(const FolderSecurity& security,
                                                    const std::vector<AccessEntry>& expected);

// True for "hoplark" and "hoplark.untrusted-<digits>[-<digits>]", any case:
// the names the uninstall clean-up may remove from ProgramData.
bool is_own_folder_name(std::string_view name);

// "Hoplark.untrusted-S" for n = 0, "Hoplark.untrusted-S-n" otherwise.
std::string untrusted_folder_name(std::string_view name, std::uint64_t stamp, std::uint64_t n);

// The platform calls that the folder check needs; none follows a link at the
// path it is given.
class FolderSystem {
 public:
  virtual ~FolderSystem() = default;
  virtual IoResult<FolderSecurity> read_owner_and_dacl(const std::filesystem::path& path) const = 0;
  virtual IoResult<void> create_dir_secured(const std::filesystem::path& path, std::string_view sddl) const = 0;
  // Moves the name itself, never replacing a target nor copying across volumes.
  virtual IoResult<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;
  // True only when a lookup of the name (not following links) says it does
  // not exist; any other failure counts as taken.
  virtual bool name_is_free(const std::filesystem::path& path) const = 0;
};

// Makes sure the service's folders are its own: owned by SYSTEM, with exactly
// the protected access rules it writes; anything else is moved aside under an
// untrusted name and made again.
class SecuredFolders {
 public:
  explicit SecuredFolders(std::shared_ptr<const FolderSystem> system, SleepHook sleep = system_sleep,
                          std::shared_ptr<const Clock> clock = system_clock());

  // A move that waits out sharing and lock violations (six attempts).
  IoResult<void> rename_retrying(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // The notes to log, or why the folder could not be made safe.
  IoResult<std::vector<std::string>> make_folder_safe(const std::filesystem::path& path, std::string_view label,
                                                      std::string_view sddl) const;
  // The data folder, then its "logs" folder.
  IoResult<std::vector<std::string>> make_service_folders_safe(const std::filesystem::path& data_folder) const;

 private:
  IoResult<std::filesystem::path> set_aside_name(const std::filesystem::path& path) const;

  std::shared_ptr<const FolderSystem> system_;
  SleepHook sleep_;
  std::shared_ptr<const Clock> clock_;
};

// The user's folder: LOCALAPPDATA joined with "Hoplark".
IoResult<std::filesystem::path> local_app_data_dir();

}  // namespace hoplark::host
