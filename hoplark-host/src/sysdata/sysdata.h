// The service's system data: its secured folders and their security
// descriptors, the mark of a thread that acts for a control-pipe client, the
// pairing file's atomic write, and the helpers that name users, read elevation
// and tidy display text. The Windows calls live in win/sysdata; what is here
// is the portable logic they feed.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "error.h"
#include "log.h"
#include "state/file_layer.h"

namespace hoplark::host {

// ---- Acting for a pipe client ------------------------------------------------

// True exactly while this thread impersonates a control-pipe client; false on
// every new thread. The service's records refuse every access while it is set.
bool acting_as_pipe_client();

// Sets the flag for its lifetime and restores the value it found.
class PipeClientMark {
 public:
  PipeClientMark();
  ~PipeClientMark();
  PipeClientMark(const PipeClientMark&) = delete;
  PipeClientMark& operator=(const PipeClientMark&) = delete;

 private:
  bool previous_;
};

// The facts of one control-pipe client, read from its impersonation token.
struct PipeCaller {
  std::string user_sid;
  std::uint32_t session_id = 0;
  bool elevated = false;
  bool administrator = false;  // member of BUILTIN\Administrators
  friend bool operator==(const PipeCaller&, const PipeCaller&) = default;
};

// The HRESULT of a Windows error: 0x8007xxxx for a positive code, the value
// itself when it already is one, 0 for none.
std::uint32_t hresult_from_windows_error(std::uint32_t error);

// ---- Users and security descriptors ------------------------------------------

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
std::expected<std::vector<AccessEntry>, std::string> parse_sddl(std::string_view sddl);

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

// ---- Secured folders ---------------------------------------------------------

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

// Writes the file through a ".writing" side file: the bytes and a line feed,
// flushed, then moved over the path. A side file left by a crash is removed
// first.
IoResult<void> write_file_atomic(const FileLayer& files, const std::filesystem::path& path, std::string_view bytes);
IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// ---- Elevation ---------------------------------------------------------------

// What the elevation probe asks the system; error results are texts.
class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  virtual std::expected<bool, std::string> self_elevated() const = 0;
  // The process that owns the window in front; none without a window or
  // when its process id reads 0.
  virtual std::optional<std::uint32_t> foreground_process() const = 0;
  virtual std::expected<bool, std::string> process_elevated(std::uint32_t pid) const = 0;
};

// The platform's facts (on Linux: never a window in front).
std::shared_ptr<const ProcessFacts> system_process_facts();

// Whether the window in front belongs to an elevated process while this one
// is not, so that input to it would be dropped by Windows anyway. Each failure
// to find out is logged once per process in front.
class ElevationProbe {
 public:
  ElevationProbe(LogSink log, std::shared_ptr<const ProcessFacts> facts = system_process_facts());
  bool self_elevated() const { return self_elevated_; }
  bool foreground_is_elevated() const;

 private:
  LogSink log_;
  std::shared_ptr<const ProcessFacts> facts_;
  bool self_elevated_ = false;
  mutable std::mutex mutex_;
  mutable std::optional<std::uint32_t> last_failed_pid_;
};

// ---- Display text ------------------------------------------------------------

// Every C0 control, DEL and C1 control becomes a space.
std::string sanitize_display_text(std::string_view text);
// Sanitized, trimmed of white space, and at most 40 grapheme clusters (39 and
// "…" when longer).
std::string shorten_display_text(std::string_view text);

}  // namespace hoplark::host
