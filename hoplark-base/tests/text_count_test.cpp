#include "base_testing/text_count.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace hoplark::base_testing {
namespace {

TEST(TextCountTest, CountsOccurrencesThatDoNotOverlap) {
  struct Case {
    std::string_view text;
    std::string_view part;
    int count;
  };
  const Case cases[] = {
      {"", "a", 0},      {"abc", "abcd", 0}, {"new pairing code\nnew pairing code\n", "new pairing code", 2},
      {"aaaa", "aa", 2}, {"aaa", "aa", 1},   {"abab", "bab", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(count_of(c.text, c.part), c.count) << '"' << c.text << "\" \"" << c.part << '"';
}

// An empty part is refused with a failure of the test that asked, rather than
// counted for ever.
TEST(TextCountTest, AnEmptyPartFailsTheTestAndCountsNothing) {
  for (std::string_view text : {"", "a log line\n"}) {
    int n = -1;
    EXPECT_NONFATAL_FAILURE(n = count_of(text, ""), "count_of: an empty part cannot be counted");
    EXPECT_EQ(n, 0);
  }
}

}  // namespace
}  // namespace hoplark::base_testing
