// How many times a part stands in a text, for tests that count what a program
// logged or noted.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

namespace hoplark::base_testing {

// Occurrences that do not overlap. An empty part stands everywhere and
// counts nothing: asking for it is the calling test's mistake, reported as
// a failure of that test, and the count is 0.
inline int count_of(std::string_view text, std::string_view part) {
  if (part.empty()) {
    ADD_FAILURE() << "count_of: an empty part cannot be counted";
    return 0;
  }
  int n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace hoplark::base_testing
