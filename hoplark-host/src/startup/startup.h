// The program's entry: reads the command line and runs the role it names.
#pragma once

#include <span>
#include <string_view>

namespace hoplark::host {

// Exit codes of the main executable.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Runs the program with its arguments (without the program name); output goes
// to `out`. Returns the process exit code.
int run_program(std::span<const std::string_view> args, void (*out)(std::string_view));

// The role without arguments: on Linux the standalone host in the terminal.
int run_user_app(void (*out)(std::string_view));

}  // namespace hoplark::host
