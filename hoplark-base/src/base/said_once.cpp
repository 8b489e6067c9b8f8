/*
 * Keeps the last kLimit distinct lines in arrival order and refuses any line already kept.
 */
#include "base/said_once.h"

#include <algorithm>

namespace hoplark {

bool SaidOnceRing::admit(std::string_view line) {
  if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return false;
  if (lines_.size() == kLimit) lines_.pop_front();
  lines_.emplace_back(line);
  return true;
}

}  // namespace hoplark
