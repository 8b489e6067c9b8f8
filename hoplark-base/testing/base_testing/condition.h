// Waits, in a test's own thread, for a condition that another task makes
// true and that has nothing to wait on (a counter, the endpoint's stats):
// it is checked again every few milliseconds until it holds or the limit
// passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace hoplark::base_testing {

// True once `holds` returned true; false when the limit passed first.
inline bool wait_for_condition(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace hoplark::base_testing
