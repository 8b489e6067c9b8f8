// The probes this program runs as an ordinary program of the signed-in
// user: one in a console of its own, which runs Hoplark.exe --id there the
// way a person at that console would; one started by the user's shell,
// without elevation, which talks to the service's control pipe. Each writes
// what happened to a file and returns 0.
#pragma once

#include <string>

namespace hoplark::host::real {

inline constexpr const wchar_t* kConsoleProbeArgument = L"--console-probe";
inline constexpr const wchar_t* kControlProbeArgument = L"--control-probe";

int run_console_probe(const std::wstring& result_path);
int run_control_probe(const std::wstring& result_path);

}  // namespace hoplark::host::real
