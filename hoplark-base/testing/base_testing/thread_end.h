// For tests of threads that outlive their owner: a promise set when the
// calling thread has ended, after everything it ran.
#pragma once

#include <future>

namespace hoplark::base_testing {

// The promise must outlive the thread; it is set once, when the thread ends.
void set_when_thread_ends(std::promise<void>& ended);

}  // namespace hoplark::base_testing
