// The Windows calls behind the service's system data: SIDs, known folders,
// the security of the service's folders, acting for a control-pipe client,
// and token elevation.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "sysdata/sysdata.h"

namespace hoplark::host::win {

// "S-1-5-18" and the like; none for a null or invalid SID or a failed conversion.
std::optional<std::string> sid_to_string(PSID sid);

// The ProgramData known folder joined with "Hoplark".
IoResult<std::filesystem::path> program_data_dir();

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

// Reads the facts of the client whose token this thread impersonates.
std::expected<PipeCaller, std::string> read_pipe_caller();

using PipeCallerReader = std::expected<PipeCaller, std::string> (*)();

// Impersonates the pipe's client just long enough to read its facts, with
// acting_as_pipe_client set throughout. A failed revert ends the process at
// once: it never goes on with the client's identity.
std::expected<PipeCaller, std::string> as_pipe_client(HANDLE pipe, PipeCallerReader read = read_pipe_caller);

std::expected<bool, std::string> token_is_elevated(HANDLE process);
std::expected<bool, std::string> open_process_token_elevation(std::uint32_t pid);

}  // namespace hoplark::host::win
