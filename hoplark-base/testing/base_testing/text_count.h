// How many times a part stands in a text, for tests that count what a program
// logged or noted.
#pragma once

#include <string_view>

namespace hoplark::base_testing {

// Occurrences that do not overlap.
inline int count_of(std::string_view text, std::string_view part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace hoplark::base_testing
