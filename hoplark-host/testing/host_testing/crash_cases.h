// The crash probe's cases: each role hit on each crash path, and how the
// process must end. Shared by the Linux test and the Windows ones, which
// also check that each case ends within a limit, past which a box waiting
// for a click would keep it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hoplark::host::host_testing {

// How a case ends: through the crash exit with the role's code (which the
// probe's witness sees), or as a fault the system ends the process for.
enum class CrashEnd { RoleCode, Fault };

// The exit codes Windows gives a process ended by these faults.
inline constexpr std::uint32_t kAccessViolation = 0xC0000005u;
inline constexpr std::uint32_t kFailFast = 0xC0000409u;  // STATUS_STACK_BUFFER_OVERRUN

struct CrashCase {
  std::vector<std::string> args;  // the crash kind, then the role's arguments
  CrashEnd end;
  std::uint32_t code;  // the role's code, or the fault's on Windows
  bool windows_only = false;

  std::string name() const {
    std::string text;
    for (const auto& a : args) text += a + " ";
    return text;
  }
};

inline std::vector<CrashCase> crash_cases() {
  std::vector<CrashCase> cases;
  struct RoleArgs {
    std::vector<std::string> args;
    std::uint32_t code;
  };
  const std::vector<RoleArgs> roles = {
      {{"--service"}, 3}, {{"--helper", "pipe"}, 1}, {{"--forget-everything"}, 1}, {{"--pair"}, 1}, {{}, 1},
  };
  auto add = [&](const char* how, const RoleArgs& role, CrashEnd end, std::uint32_t code, bool windows_only) {
    CrashCase c{{how}, end, code, windows_only};
    c.args.insert(c.args.end(), role.args.begin(), role.args.end());
    cases.push_back(std::move(c));
  };
  for (const auto& role : roles) {
    for (const char* how : {"abort", "assert", "terminate", "thread"})
      add(how, role, CrashEnd::RoleCode, role.code, false);
    add("access-violation", role, CrashEnd::Fault, kAccessViolation, false);
    add("fastfail", role, CrashEnd::Fault, kFailFast, true);
  }
  return cases;
}

// A terminate in the service role while another thread holds the lock of
// the log its panic hook writes to: the hook never gets past the log, so
// only the watchdog ends the process, with the service's crash code.
inline CrashCase log_held_case() {
  return CrashCase{{"log-held", "--service"}, CrashEnd::RoleCode, 3, false};
}

}  // namespace hoplark::host::host_testing
