// What Windows Installer knows of the installed product: the versions that
// share the upgrade code, the installed Hoplark.exe, and starting it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "version/version.h"

namespace hoplark::setup {

// The versions of the installed products with the upgrade code, in Windows
// Installer's order; at most 64 products are looked at, and a product whose
// version cannot be read or parsed is left out.
std::vector<Version> installed_versions();

// The installed Hoplark.exe: where Windows Installer located the component
// when that lies inside Program Files, else Program Files\Hoplark\Hoplark.exe;
// none when neither is an existing regular file.
std::optional<std::wstring> installed_program_path();

// Starts the installed program with no argument; a Windows error code when it
// cannot (2 when it is not installed).
std::expected<void, std::uint32_t> open_installed_program(WindowHandle owner);

}  // namespace hoplark::setup
