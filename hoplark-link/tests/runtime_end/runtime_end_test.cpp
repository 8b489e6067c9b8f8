// A runtime that ran a link, destroyed while the process goes on, leaves no
// thread behind that still works in its memory: the io_context's own threads
// (on Windows, the timer thread its first timer starts) end with it. This
// program's allocator keeps the blocks freed while a test watches, so a late
// write shows however late the thread that makes it is scheduled.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/random.h"
#include "base/runtime.h"
#include "base_testing/freed_blocks.h"
#include "base_testing/thread_end.h"
#include "link/link.h"
#include "phone/test_phone.h"

namespace hoplark::link {
namespace {

using namespace std::chrono_literals;
using base_testing::FreedBlockWatch;
using base_testing::FreedBlockWrite;

asio::awaitable<std::optional<Result<Link>>> bind_on_loopback(HostKey key) {
  const asio::ip::udp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  // Named, not temporaries: g++ 12 destroys temporaries in a co_await twice.
  LinkSettings settings;
  auto binding = Link::bind(key, at, RelayMode{2}, settings);
  co_return co_await std::move(binding);
}

asio::awaitable<std::shared_ptr<PhoneConnection>> next_of(Link& link) {
  auto next = link.next_connection();
  auto got = co_await with_timeout(60s, std::move(next));
  co_return got ? *got : nullptr;
}

asio::awaitable<void> close_link(Link& link) {
  co_await link.close();
}

// What a host's runtime runs: a link bound on loopback, a phone that
// connects to it and is taken, then both closed.
void run_a_link(Runtime& rt) {
  auto bound = block_on(rt, bind_on_loopback(HostKey{*random_bytes<32>()}));
  ASSERT_TRUE(bound && *bound) << (bound && !*bound ? bound->error().to_string() : "");
  Link link = std::move(**bound);
  asio::ip::udp::endpoint at;
  for (const auto& a : link.local_addresses()) {
    if (a.address().is_v4()) at = a;
  }
  auto phone = block_on(rt, phone::TestPhone::connect(link.endpoint_id(), at, phone::PhoneOptions{}));
  ASSERT_TRUE(phone) << phone.error().to_string();
  ASSERT_TRUE(block_on(rt, next_of(link)));
  (*phone)->close(0, "bye");
  block_on(rt, close_link(link));
}

std::vector<std::uint64_t> made_since(const std::vector<std::uint64_t>& before) {
  std::vector<std::uint64_t> now = base_testing::process_threads();
  std::erase_if(now, [&](std::uint64_t id) { return std::ranges::find(before, id) != before.end(); });
  return now;
}

TEST(RuntimeEndTest, ARuntimeThatRanALinkEndsItsThreadsAndNoneWritesIntoItsMemory) {
  // A first run lets the system make the threads it keeps for the process
  // once (Wine's own, for one), so that the threads made below are the
  // runtime's.
  {
    Runtime first(3, 2);
    run_a_link(first);
  }
  const std::vector<std::uint64_t> before = base_testing::process_threads();
  auto rt = std::make_unique<Runtime>(3, 2);
  run_a_link(*rt);

  FreedBlockWatch watch;
  rt.reset();
  // A thread that outlived the runtime is waited for, so that whatever it
  // writes is seen.
  for (std::uint64_t id : made_since(before)) {
    EXPECT_TRUE(base_testing::wait_for_thread_end(id, 1min))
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
}  // namespace hoplark::link
