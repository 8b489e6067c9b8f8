// The helper-launch probe: this program started by the service control
// manager as LocalSystem under the service's name, which launches a helper
// (Hoplark.exe beside it) into the console session through the product's
// launcher, stops it over its pipe, and writes what happened to a file.
#pragma once

#include <string>

namespace hoplark::host::real {

inline constexpr const wchar_t* kProbeArgument = L"--helper-launch-probe";

int run_helper_launch_probe(const std::wstring& result_path);

}  // namespace hoplark::host::real
