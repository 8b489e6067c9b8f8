// The Windows calls the install job and the installed-program search share:
// known folders, the system directory, what a path is, and the final path of
// an open file.
#pragma once

#include <windows.h>

#include <shlobj.h>

#include <optional>
#include <string>

namespace hoplark::setup {

// `SHGetKnownFolderPath` with no flags and no token; none on failure or for
// an empty path.
std::optional<std::wstring> known_folder(const KNOWNFOLDERID& id);
// `GetSystemDirectoryW`; none when it fails or would not fit 260 characters.
std::optional<std::wstring> system_directory();
// A directory that is not a reparse point (no junction, no symbolic link).
bool is_plain_directory(const std::wstring& path);
// An existing file that is neither a directory nor a reparse point.
bool is_regular_file(const std::wstring& path);
// The normalized drive-letter path of an open file, possibly with the "\\?\"
// prefix; none when it fails or is longer than 32,768 characters.
std::optional<std::wstring> final_path(HANDLE file);
// Removes the folder when it is empty; a failure is ignored.
void remove_folder(const std::wstring& path);
// Deletes the file; a failure is ignored.
void delete_file(const std::wstring& path);

}  // namespace hoplark::setup
