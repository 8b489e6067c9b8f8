// The folder the checks start programs from as SYSTEM: unless it, what lies
// in it and the folders on the way to it are safe from everyone but the
// administrators and SYSTEM (host_testing/folder_trust.h), someone could put a
// program (or a DLL that Hoplark.exe loads from its own folder) there for
// SYSTEM to run, or put another folder in its place. A junction on the way
// could be re-pointed between the check and the start, so the check is made
// on the folder's final path, and that path is the one the services get.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace hoplark::host::real {

// The folder's final path in drive form: every junction, link and mount
// point on the way followed, as a handle to the folder itself names it.
std::expected<std::filesystem::path, std::string> final_folder_path(const std::filesystem::path& folder);

// The folder's final path when only the trusted accounts may change it,
// what lies in it and the names on the way to it; else the first path that
// others may change, who may, and how to make a safe folder.
std::expected<std::filesystem::path, std::string> trusted_final_folder(const std::filesystem::path& folder);

}  // namespace hoplark::host::real
