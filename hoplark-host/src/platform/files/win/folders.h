// The Windows calls behind the secured folders: SIDs, the ProgramData known
// folder, and a folder's owner and access rules read and made without
// following a link at its name.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "files/folders.h"

namespace hoplark::host::win {

// "S-1-5-18" and the like; none for a null or invalid SID or a failed conversion.
std::optional<std::string> sid_to_string(PSID sid);

// The ProgramData known folder joined with "Hoplark".
IoResult<std::filesystem::path> program_data_dir();

// This process's executable path, as UTF-8.
IoResult<std::string> exe_path_text();

// Folder security through CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT (a
// junction is read and moved as itself), GetSecurityInfo and
// CreateDirectoryW with a descriptor made from SDDL.
class WinFolderSystem final : public FolderSystem {
 public:
  IoResult<FolderSecurity> read_owner_and_dacl(const std::filesystem::path& path) const override;
  IoResult<void> create_dir_secured(const std::filesystem::path& path, std::string_view sddl) const override;
  IoResult<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) const override;
  bool name_is_free(const std::filesystem::path& path) const override;
};

}  // namespace hoplark::host::win
