// For tests of threads that outlive their owner: a promise set when the
// calling thread has ended, after everything it ran; and, for threads a test
// cannot reach (a library's own), the process's threads and a wait for one
// of them to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <vector>

namespace hoplark::base_testing {

// The promise must outlive the thread; it is set once, when the thread ends.
void set_when_thread_ends(std::promise<void>& ended);

// The system's ids of the threads of this process, as it runs now.
std::vector<std::uint64_t> process_threads();

// Waits at most `limit` for the thread of this process with that id to end;
// true when it has (or was never there).
bool wait_for_thread_end(std::uint64_t id, std::chrono::milliseconds limit);

}  // namespace hoplark::base_testing
