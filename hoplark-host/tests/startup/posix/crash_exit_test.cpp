// A crash in any role ends the process with that role's crash code, not
// with the abort signal, and through the crash exit (the probe's witness
// sees its code); a fault is left to the system, which ends the process.
// The probe runs the entry's dispatch with roles that crash on each path.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base_testing/build_paths.h"
#include "base_testing/files.h"
#include "base_testing/posix/child_process.h"
#include "base_testing/temp_dir.h"
#include "host_testing/crash_cases.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

void run_case(const host_testing::CrashCase& c) {
  SCOPED_TRACE(c.name());
  const hoplark::base_testing::TempDir dir;
  const auto witness = dir.path() / "witness";
  std::vector<std::string> argv{hoplark::base_testing::from_own_folder(HOPLARK_CRASH_PROBE_BIN)};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  hoplark::base_testing::ChildProcess probe(argv, {{"HOPLARK_CRASH_WITNESS", witness.string()}});
  ASSERT_TRUE(probe.wait_end(60s)) << "did not end";
  auto code = probe.wait_exit(0ms);
  if (c.end == host_testing::CrashEnd::RoleCode) {
    ASSERT_TRUE(code) << "was ended by a signal:\n" << probe.output();
    EXPECT_EQ(*code, static_cast<int>(c.code));
    EXPECT_EQ(hoplark::base_testing::read_text_file(witness), std::to_string(c.code) + "\n")
        << "the crash exit did not end it";
  } else {
    // A signal, or a sanitizer's report and its exit code.
    EXPECT_NE(code, std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(witness)) << "the crash exit took a fault the system should end";
  }
}

TEST(CrashExitTest, EachRoleEndsWithItsCodeOnEveryCrashPath) {
  for (const auto& c : host_testing::crash_cases()) {
    if (!c.windows_only) run_case(c);
  }
}

TEST(CrashExitTest, ATerminateWhileTheLogsLockIsHeldStillEndsTheServiceWith3) {
  run_case(host_testing::log_held_case());
}

}  // namespace
}  // namespace hoplark::host
