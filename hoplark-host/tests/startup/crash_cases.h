// The crash probe's cases: each role hit on each crash path, and the exit
// code the process must end with. Shared by the Linux test and the Windows
// one, which also checks that no window is left waiting.
#pragma once

#include <string>
#include <vector>

namespace hoplark::host::testing {

struct CrashCase {
  std::vector<std::string> args;  // the crash kind, then the role's arguments
  int code;
};

inline std::vector<CrashCase> crash_cases() {
  std::vector<CrashCase> cases;
  struct RoleArgs {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<RoleArgs> roles = {
      {{"--service"}, 3}, {{"--helper", "pipe"}, 1}, {{"--forget-everything"}, 1}, {{"--pair"}, 1}, {{}, 1},
  };
  for (const char* how : {"abort", "assert", "terminate", "thread"}) {
    for (const auto& role : roles) {
      CrashCase c{{how}, role.code};
      c.args.insert(c.args.end(), role.args.begin(), role.args.end());
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

}  // namespace hoplark::host::testing
