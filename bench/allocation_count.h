// Allocation counting for the benchmarks that report allocations a picture:
// a program that compiles allocation_count.cpp replaces the global operator
// new with one that counts every call, except on threads that opted out.
#pragma once

#include <cstdint>

namespace hoplark::bench {

// Allocations counted so far in this process.
std::uint64_t allocations();
// This thread's allocations no longer count (a thread that is not part of
// what the benchmark measures).
void stop_counting_this_thread();

}  // namespace hoplark::bench
