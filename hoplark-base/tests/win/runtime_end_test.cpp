// A runtime's end on Windows, where a context's end waits for the system to
// complete every operation that was pending on what it closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/windows/overlapped_ptr.hpp>

#include "base/runtime.h"

namespace hoplark {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Said {
  std::mutex mu;
  std::vector<std::string> texts;
};

TEST(RuntimeEndTest, ADropEndsWithinTheLimitThoughTheSystemNeverCompletesAnOperation) {
  auto said = std::make_shared<Said>();
  auto rt = std::make_unique<Runtime>(1, 1);
  rt->set_end_report([said](std::string_view text) {
    std::lock_guard lock(said->mu);
    said->texts.emplace_back(text);
  });
  // An operation the context counts as pending with the system, whose
  // completion the system never posts: what Wine leaves of a receive whose
  // socket closed as data came, once another socket took its handle's value.
  asio::windows::overlapped_ptr pending(rt->context(), [](std::error_code, std::size_t) {});
  pending.release();
  constexpr auto kLimit = 1s;
  ASSERT_TRUE(rt->shutdown(kLimit));
  // Dropped on a thread of its own: a drop that waits for ever then fails
  // the test instead of holding it.
  auto dropped = std::make_shared<std::promise<std::chrono::steady_clock::duration>>();
  auto waited = dropped->get_future();
  std::thread([rt = std::move(rt), dropped]() mutable {
    const auto from = std::chrono::steady_clock::now();
    rt.reset();
    dropped->set_value(std::chrono::steady_clock::now() - from);
  }).detach();
  ASSERT_EQ(waited.wait_for(60s), std::future_status::ready)
      << "dropping the runtime waited for a completion that never comes";
  // The context never ends, so the drop waits its whole limit; far longer is
  // a wait that took no notice of it.
  const auto drop = std::chrono::duration_cast<std::chrono::milliseconds>(waited.get());
  EXPECT_GE(drop, kLimit) << "the drop gave up on the context before its limit";
  EXPECT_LT(drop, 20 * kLimit) << "the drop waited " << drop.count() << " ms for a limit of 1000 ms";
  std::lock_guard lock(said->mu);
  EXPECT_THAT(said->texts, ElementsAre(HasSubstr("did not end within 1000 ms")));
}

}  // namespace
}  // namespace hoplark
