// The program's entry: reads the command line and runs the role it names.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "startup/command_line.h"

namespace hoplark::host {

// Exit codes of the main executable.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;

// The exit code of a crash (abort, a failed assertion, std::terminate) in
// each role: the service's is its panic code, every other role's is that of
// a failed run (the helper's other codes are taken: 3 refused, 4 no pipe).
int crash_exit_code(Role role);

// Makes a crash in `role` end the process at once with its code.
void prepare_for_crashes(Role role);

// Where the entry writes: the id to `out`, every message to `err`.
struct ProgramOutput {
  void (*out)(std::string_view);
  void (*err)(std::string_view);
};

// The roles the entry hands over to; each returns the process exit code.
struct Roles {
  std::function<int()> forget_everything;
  std::function<int(std::string_view pipe)> helper;
  std::function<int()> service;
  std::function<int()> pair;
  std::function<int(bool per_monitor_dpi)> user_app;
  // Called with the role once the command line is accepted, before it runs.
  std::function<void(Role)> prepare;
};

// Checks the arguments (without the program name), then runs the one role
// they name. `per_monitor_dpi` goes to the user app only.
int dispatch_program(std::span<const std::string_view> args, const Roles& roles, ProgramOutput output,
                     bool per_monitor_dpi);

// This platform's roles.
Roles platform_roles(ProgramOutput output);

// Asks for per-monitor DPI awareness; whether the thread has it afterwards.
// The entry calls it before anything else.
bool enable_per_monitor_dpi();

// The process's entry: the arguments as the platform gives them.
int program_main(int argc, char** argv);

// The role without arguments: on Linux the standalone host in the terminal.
int run_user_app(void (*out)(std::string_view));

}  // namespace hoplark::host
