// A runtime destroyed while its process goes on leaves no thread behind that
// still works in its memory. A program of its own: its allocator keeps what
// is freed while it watches.

// Asio is read here before any threading header, as some of the product's
// files read it, and the test runs a timer of its own on the runtime's
// context: were Asio's choice of thread type to rest on what a file read
// first, this program would hold both kinds, and the io_context's timer
// thread, made by one kind, would outlive its join by the other.
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/runtime.h"
#include "base_testing/freed_blocks.h"
#include "base_testing/thread_end.h"

namespace hoplark {
namespace {

using base_testing::FreedBlockWatch;
using base_testing::FreedBlockWrite;

std::vector<std::uint64_t> made_since(const std::vector<std::uint64_t>& before) {
  std::vector<std::uint64_t> now = base_testing::process_threads();
  std::erase_if(now, [&](std::uint64_t id) { return std::ranges::find(before, id) != before.end(); });
  return now;
}

// On Windows an io_context starts its timer thread for its first timer.
void run_a_timer(Runtime& rt) {
  asio::steady_timer timer(rt.context(), std::chrono::milliseconds(1));
  timer.async_wait(asio::use_future).get();
  block_on(rt, sleep_for(std::chrono::milliseconds(1)));
}

TEST(RuntimeEndTest, ADestroyedRuntimeLeavesNoThreadThatWritesIntoItsMemory) {
  // A first runtime lets the system make the threads it keeps for the
  // process once (Wine's own, for one), so that the threads made below are
  // the runtime's.
  {
    Runtime first(2, 1);
    run_a_timer(first);
  }
  const std::vector<std::uint64_t> before = base_testing::process_threads();
  auto rt = std::make_unique<Runtime>(2, 1);
  run_a_timer(*rt);

  FreedBlockWatch watch;
  rt.reset();
  // A thread that outlived the runtime is waited for, so that whatever it
  // writes is seen however late it is scheduled.
  for (std::uint64_t id : made_since(before)) {
    EXPECT_TRUE(base_testing::wait_for_thread_end(id, std::chrono::minutes(1)))
        << "thread " << id << " still runs a minute after its runtime was destroyed";
  }
  const std::vector<FreedBlockWrite> written = watch.written();
  EXPECT_GT(watch.kept(), 0u);
  EXPECT_FALSE(watch.overflowed());
  for (const FreedBlockWrite& w : written) {
    ADD_FAILURE() << "a block of " << w.size << " bytes freed with the runtime was written at offset " << w.offset
                  << " afterwards: " << testing::PrintToString(std::vector<int>(w.bytes, w.bytes + sizeof w.bytes));
  }
}

}  // namespace
}  // namespace hoplark
