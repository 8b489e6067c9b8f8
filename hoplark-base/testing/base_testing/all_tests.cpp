#include "base_testing/all_tests.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace hoplark::base_testing {
namespace {

// The first line of what the test gave as its reason to skip.
std::string skip_reason(const testing::TestResult& result) {
  for (int i = 0; i < result.total_part_count(); ++i) {
    const testing::TestPartResult& part = result.GetTestPartResult(i);
    if (!part.skipped()) continue;
    std::string why = part.message();
    return why.substr(0, why.find('\n'));
  }
  return {};
}

}  // namespace

int run_all_tests() {
  const int status = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  for (int i = 0; i < run.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *run.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!test.should_run() || !test.result()->Skipped()) continue;
      const std::string why = skip_reason(*test.result());
      std::printf("[ skipped ] %s.%s%s%s\n", suite.name(), test.name(), why.empty() ? "" : ": ", why.c_str());
    }
  }
  std::fflush(stdout);
  if (status == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) return HOPLARK_SKIP_EXIT;
  return status;
}

}  // namespace hoplark::base_testing
