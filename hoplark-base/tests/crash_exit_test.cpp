// The error mode a crashing process runs with on Windows, whatever its
// parent passed on: the boxes that would wait for a person are off, and a
// fault still reaches Windows Error Reporting.
#include "base/crash_exit.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace hoplark {
namespace {

// SetErrorMode's flags, by their values.
constexpr std::uint32_t kFailCriticalErrors = 0x0001;
constexpr std::uint32_t kNoGpFaultErrorBox = 0x0002;
constexpr std::uint32_t kNoAlignmentFaultExcept = 0x0004;
constexpr std::uint32_t kNoOpenFileErrorBox = 0x8000;

TEST(CrashErrorModeTest, TheBoxesAreOffAndFaultsReachErrorReporting) {
  struct Case {
    const char* parent;
    std::uint32_t inherited;
    std::uint32_t mode;
  };
  const Case cases[] = {
      {"a parent that set nothing", 0, kFailCriticalErrors | kNoOpenFileErrorBox},
      {"a parent that kept Error Reporting away from its faults", kNoGpFaultErrorBox,
       kFailCriticalErrors | kNoOpenFileErrorBox},
      {"a parent that set every flag",
       kFailCriticalErrors | kNoGpFaultErrorBox | kNoAlignmentFaultExcept | kNoOpenFileErrorBox,
       kFailCriticalErrors | kNoAlignmentFaultExcept | kNoOpenFileErrorBox},
      {"a parent that has the system fix alignment faults", kNoAlignmentFaultExcept,
       kFailCriticalErrors | kNoAlignmentFaultExcept | kNoOpenFileErrorBox},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    EXPECT_EQ(detail::crash_error_mode(c.inherited), c.mode);
  }
}

}  // namespace
}  // namespace hoplark
