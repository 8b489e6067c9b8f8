// A crash in any role ends the process with that role's crash code, not
// with the abort signal: the probe runs the entry's dispatch with roles that
// crash on each path.
#include <gtest/gtest.h>

#include <chrono>

#include "startup/crash_cases.h"
#include "testing/build_paths.h"
#include "testing/posix/child_process.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

TEST(CrashExitTest, EachRoleEndsWithItsCodeOnEveryCrashPath) {
  for (const auto& c : testing::crash_cases()) {
    std::vector<std::string> argv{hoplark::testing::from_own_folder(HOPLARK_CRASH_PROBE_BIN)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    hoplark::testing::ChildProcess probe(argv);
    auto code = probe.wait_exit(60s);
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    ASSERT_TRUE(code) << name << "was ended by a signal or did not end";
    EXPECT_EQ(*code, c.code) << name;
  }
}

}  // namespace
}  // namespace hoplark::host
