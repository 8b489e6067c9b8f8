// The install job's portable decisions: the private folder's name and
// security descriptor, the file names and paths handed to Windows Installer,
// its parameter line, the re-check of the written database, and how every
// failure becomes one Windows error code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "version/version.h"

namespace hoplark::setup {

// The Windows error codes the install job reports itself.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorPathNotFound = 3;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorInvalidData = 13;
// ERROR_WRITE_FAULT: a file failure that carries no code of the system.
constexpr std::uint32_t kErrorWithoutCode = 29;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorCancelled = 1223;
constexpr std::uint32_t kErrorNoneMapped = 1332;
constexpr std::uint32_t kErrorInstallFailure = 1603;

// Windows Installer's exit codes that mean the product is installed.
constexpr std::uint32_t kExitSuccess = 0;
constexpr std::uint32_t kExitRebootInitiated = 1641;
constexpr std::uint32_t kExitRebootRequired = 3010;
bool is_installed_exit(std::uint32_t exit_code);

// An HRESULT that wraps a Windows error (0x8007xxxx) gives that error; any
// other code is kept as it is.
std::uint32_t windows_code(std::uint32_t code_or_hresult);
// The system's code of a file failure, else kErrorWithoutCode.
std::uint32_t io_error_code(const IoError& error);

// Ok when the SHA-256 digest of `bytes` is `expected`; kErrorInvalidData
// otherwise. Empty input never matches.
std::expected<void, std::uint32_t> digest_matches(std::span<const std::uint8_t> bytes,
                                                  std::span<const std::uint8_t, 32> expected);

// The number behind the private folder's name for one try: the process id
// rotated left by 16 bits, mixed with the try and the low half of the
// performance counter so that a collision costs only one more try.
std::uint32_t private_folder_number(std::uint32_t process_id, std::uint32_t attempt, std::uint64_t counter);
// "Hoplark-Setup-" and the number as 8 upper-case hexadecimal digits.
std::string private_folder_name(std::uint32_t number);
// The SDDL text of the private folder: a protected DACL that gives full
// access, inherited by everything inside, to the user, SYSTEM and the
// Administrators group only.
std::string private_folder_sddl(std::string_view user_sid);

// "Hoplark-0.4.3.msi".
std::string database_file_name(const Version& version);
// The base, a backslash unless the base is empty or ends with one, the name.
std::u16string join_path(std::u16string_view base, std::string_view name);
// "\\?\UNC\server\share" becomes "\\server\share" and "\\?\C:\x" becomes
// "C:\x"; other paths are unchanged.
std::u16string strip_verbatim_prefix(std::u16string_view path);
// "install.log" in the database's folder.
std::u16string log_path_beside(std::u16string_view database_path);
// /i "<database>" /qn /norestart /l*v! "<log>"; none when either path holds a
// double quote or a NUL, which would let the path end its quoted argument.
std::optional<std::u16string> msiexec_arguments(std::u16string_view database_path, std::u16string_view log_path);
// The short form of the log's path shown to people: "Temp" (or
// "AppData\Local"), the private folder's name and "install.log".
std::string log_display_path(bool in_temp, std::string_view folder_name);

}  // namespace hoplark::setup
