// The probes: this program started by the service control manager as
// LocalSystem under the service's name. One launches a helper (Hoplark.exe
// beside it) into the console session through the product's launcher and
// stops it over its pipe; one streams the sign-in screen through such a
// helper; the last runs Hoplark.exe's uninstall clean-up, which only SYSTEM
// may run. Each writes what happened to a file.
#pragma once

#include <string>

namespace hoplark::host::real {

inline constexpr const wchar_t* kHelperProbeArgument = L"--helper-launch-probe";
inline constexpr const wchar_t* kForgetProbeArgument = L"--forget-everything-probe";
inline constexpr const wchar_t* kWinlogonProbeArgument = L"--winlogon-probe";
// Beside the sign-in screen probe's result file: its pictures.
inline constexpr const wchar_t* kWinlogonStreamFile = L"winlogon-probe.h264";

// `argument` is one of the three above.
int run_probe(const std::wstring& argument, const std::wstring& result_path);

}  // namespace hoplark::host::real
