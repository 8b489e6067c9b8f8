// The uninstall clean-up: removes the service's data folder and every copy
// set aside as untrusted from ProgramData. It runs as SYSTEM in a folder
// where users can make entries, so nothing below ProgramData is ever
// followed through a link or junction: links go as links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace hoplark::host {

inline constexpr int kForgetDone = 0;
inline constexpr int kForgetFailed = 1;
inline constexpr int kForgetNotSystem = 3;

// What an entry is, read without following it.
enum class EntryKind { DirectoryLink, FileLink, Directory, File };

// One listed entry: its name (none when not valid Unicode) or why it could
// not be read.
using ListedEntry = IoResult<std::optional<std::string>>;

// The file-system calls of the clean-up. None follows a link or junction at
// the path it is given, nor anywhere below it.
class ForgetFileSystem {
 public:
  virtual ~ForgetFileSystem() = default;
  virtual IoResult<std::vector<ListedEntry>> list(const std::filesystem::path& folder) = 0;
  virtual IoResult<EntryKind> kind_of(const std::filesystem::path& path) = 0;
  // Removes a link or junction itself; its target stays.
  virtual IoResult<void> remove_link(const std::filesystem::path& path, bool marked_directory) = 0;
  virtual IoResult<void> remove_file(const std::filesystem::path& path) = 0;
  // Removes a real directory with everything below it; a link or junction
  // met on the way is removed as itself and never entered.
  virtual IoResult<void> remove_tree(const std::filesystem::path& path) = 0;
};

// This platform's calls.
std::unique_ptr<ForgetFileSystem> system_forget_file_system();

struct ForgetInputs {
  bool running_as_system = false;
  IoResult<std::filesystem::path> data_folder;  // ProgramData joined with "Hoplark"
  ForgetFileSystem* files = nullptr;
  // Writes an error event; its outcome is not used.
  std::function<void(const std::string&)> report_error;
};

// The clean-up's exit code; one error event lists every failure.
int forget_everything_with(ForgetInputs in);

// The role of "--forget-everything" on this platform.
int forget_everything();

}  // namespace hoplark::host
