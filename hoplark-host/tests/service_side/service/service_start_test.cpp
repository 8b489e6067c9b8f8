/*
 * Tests prepare_service_start with injected calls for finding the data folder, making it safe and
 * opening a log. Script sets which calls fail and records every log path opened. The first open is
 * always logs/service.log; when it fails, a second open tries a file named after the number passed
 * in. The start fails outright only when the folder cannot be made safe.
 */
#include "service/service_start.h"

#include <gtest/gtest.h>

namespace hoplark::host {
namespace {

namespace fs = std::filesystem;

// Wraps a bare OS code, which the texts render as "os error N".
IoError os_error(std::uint32_t code) {
  return IoError::from_windows(code);
}

struct Script {
  std::optional<IoError> folder_fails, safety_fails, log_fails, fallback_fails;
  std::vector<fs::path> opened;
};

// The lambdas capture the Script by reference, so it must outlive the returned calls. The first
// open_log uses log_fails and every later one uses fallback_fails.
ServiceStartCalls calls_for(Script& s) {
  ServiceStartCalls c;
  c.data_folder = [&s]() -> IoResult<fs::path> {
    if (s.folder_fails) return std::unexpected(*s.folder_fails);
    return fs::path("/pd/Hoplark");
  };
  c.make_folders_safe = [&s](const fs::path&) -> IoResult<std::vector<std::string>> {
    if (s.safety_fails) return std::unexpected(*s.safety_fails);
    return std::vector<std::string>{"note one", "note two"};
  };
  c.open_log = [&s](const fs::path& p) -> IoResult<LogSink> {
    s.opened.push_back(p);
    auto& fails = s.opened.size() == 1 ? s.log_fails : s.fallback_fails;
    if (fails) return std::unexpected(*fails);
    return LogSink::dropping();
  };
  return c;
}

TEST(ServiceStartTest, OpensServiceLogAfterTheFolderNotes) {
  Script s;
  auto start = prepare_service_start(1700000000, calls_for(s));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->data_folder, fs::path("/pd/Hoplark"));
  // The version line comes first, followed by the notes from making the folder safe, in their
  // order.
  EXPECT_EQ(start->startup_lines, (std::vector<std::string>{"Hoplark 0.1.0 service starting", "note one", "note two"}));
  EXPECT_TRUE(start->warnings.empty());
  EXPECT_TRUE(start->log);
  EXPECT_EQ(s.opened, std::vector<fs::path>{fs::path("/pd/Hoplark") / "logs" / "service.log"});
}

TEST(ServiceStartTest, ALockedLogFallsBackToOneNamedAfterTheStart) {
  Script s;
  s.log_fails = os_error(32);
  auto start = prepare_service_start(1700000000, calls_for(s));
  ASSERT_TRUE(start);
  const std::string text =
      "the log service.log could not be opened (os error 32): this start logs to service.1700000000.log";
  EXPECT_EQ(start->startup_lines.back(), text);
  EXPECT_EQ(start->warnings, std::vector<std::string>{text});
  EXPECT_TRUE(start->log);
  // The fallback's name comes from the first argument of prepare_service_start: 1700000000 gives
  // service.1700000000.log.
  EXPECT_EQ(s.opened.back(), fs::path("/pd/Hoplark") / "logs" / "service.1700000000.log");

  Script none;
  none.log_fails = os_error(32);
  none.fallback_fails = IoError::with_message(IoErrorKind::PermissionDenied, "no");
  start = prepare_service_start(5, calls_for(none));
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->log);
  EXPECT_EQ(start->warnings, std::vector<std::string>{"the log service.log could not be opened (os error 32), nor "
                                                      "service.5.log (PermissionDenied): this start keeps no log"});
  // When no log opens, the warning names both errors but stays out of startup_lines, which keep
  // just the version line and the two notes.
  EXPECT_EQ(start->startup_lines.size(), 3u);
}

TEST(ServiceStartTest, AnUnsafeFolderFailsTheStart) {
  Script s;
  s.safety_fails = IoError::with_message(IoErrorKind::PermissionDenied, "owned by someone else");
  auto start = prepare_service_start(1, calls_for(s));
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(),
            "Hoplark's service could not start: its folder in ProgramData could not be made safe "
            "(owned by someone else)");
  // Once the folder fails its safety step, no log is opened at all.
  EXPECT_TRUE(s.opened.empty());
}

TEST(ServiceStartTest, RecoveryLine) {
  EXPECT_EQ(recovery_line(), "recovery: started again after 5000, 5000, 30000 ms; 5000 ms at shutdown");
}

}  // namespace
}  // namespace hoplark::host
