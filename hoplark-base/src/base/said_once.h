// A filter against repeated log lines: a failure that comes back at every
// retry is logged once until its owner recovers (and clears the filter) or
// enough other lines were said.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace hoplark {

class SaidOnceRing {
 public:
  static constexpr std::size_t kLimit = 32;

  // True (and the line kept, the oldest dropped past the limit) when the line
  // is not among the kept ones; false, changing nothing, when it is.
  bool admit(std::string_view line);
  void clear() { lines_.clear(); }

 private:
  std::deque<std::string> lines_;
};

}  // namespace hoplark
