// The folder the checks start programs from as SYSTEM: unless it and its
// files are owned by the administrators or SYSTEM and nobody else may
// change them (testing/folder_trust.h), someone could put a program (or a
// DLL that Hoplark.exe loads from its own folder) there for SYSTEM to run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hoplark::host::real {

// None when only those accounts may change the folder and its files; else
// the first path and account that may, and how to make a safe folder.
std::optional<std::string> others_may_write(const std::filesystem::path& folder);

}  // namespace hoplark::host::real
