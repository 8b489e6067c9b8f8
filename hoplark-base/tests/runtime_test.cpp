#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/channel.h"
#include "base/runtime.h"
#include "base/watch.h"
#include "base_testing/condition.h"
#include "base_testing/thread_end.h"

namespace hoplark {
namespace {

using namespace asio::experimental::awaitable_operators;

using namespace std::chrono_literals;

TEST(WatchTest, SubscriptionCountsCurrentValueAsSeenAndWakesOnLaterChange) {
  Runtime rt;
  auto [tx, rx0] = make_watch<int>(0);
  tx.send(1);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(rx0.has_changed());

  // Coroutines take what they use as parameters: a lambda's captures would
  // die with the lambda object before the coroutine ends.
  auto fut = asio::co_spawn(
      rt.new_strand(),
      [](WatchReceiver<int> rx) -> asio::awaitable<int> {
        bool changed = co_await rx.changed();
        co_return changed ? rx.borrow() : -1;
      }(rx),
      asio::use_future);
  // The task must still be waiting: the value it subscribed to is not news.
  EXPECT_EQ(fut.wait_for(50ms), std::future_status::timeout);
  tx.send(2);
  EXPECT_EQ(fut.get(), 2);

  // The blocking form behaves the same.
  auto rx2 = tx.subscribe();
  std::thread t([&] { tx.send(3); });
  EXPECT_TRUE(rx2.changed_blocking());
  EXPECT_EQ(rx2.borrow(), 3);
  t.join();
}

// The sender goes while a task and a thread wait: both are released.
TEST(WatchTest, SenderGoneReleasesWaiters) {
  Runtime rt;
  auto [tx, rx] = make_watch<int>(0);
  auto rx_async = rx;
  auto fut = asio::co_spawn(
      rt.new_strand(), [](WatchReceiver<int> r) -> asio::awaitable<bool> { co_return co_await r.changed(); }(rx_async),
      asio::use_future);
  // Shared with the thread, which a failing test leaves behind still blocked.
  auto blocking = std::make_shared<std::promise<bool>>();
  auto blocking_result = blocking->get_future();
  std::thread waiter([blocking, rx2 = rx]() mutable { blocking->set_value(rx2.changed_blocking()); });
  // Both wait before the sender goes: neither can see it gone on arrival.
  ASSERT_TRUE(base_testing::wait_for_condition([&] { return tx.waiting() == 2; }, std::chrono::minutes(1)));
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(blocking_result.wait_for(0s), std::future_status::timeout);
  { auto gone = std::move(tx); }
  bool task_released = fut.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  bool thread_released = blocking_result.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  if (thread_released) {
    waiter.join();
  } else {
    waiter.detach();
  }
  ASSERT_TRUE(task_released) << "the waiting task was not released";
  ASSERT_TRUE(thread_released) << "the blocked thread was not released";
  EXPECT_FALSE(fut.get());
  EXPECT_FALSE(blocking_result.get());
  // Later waits return at once.
  EXPECT_FALSE(rx.changed_blocking());
  EXPECT_TRUE(rx.sender_gone());
  EXPECT_EQ(rx.wait_for_blocking([](int v) { return v == 5; }), std::nullopt);
}

// A waiter is counted while it waits, and no longer once it has been woken
// or has given up.
TEST(WatchTest, WaitersAreCountedWhileTheyWait) {
  Runtime rt;
  auto [tx, rx] = make_watch<int>(0);
  EXPECT_EQ(tx.waiting(), 0u);
  auto fut = asio::co_spawn(
      rt.new_strand(), [](WatchReceiver<int> r) -> asio::awaitable<bool> { co_return co_await r.changed(); }(rx),
      asio::use_future);
  auto rx2 = tx.subscribe();
  std::thread waiter([&] { (void)rx2.wait_for_blocking([](int v) { return v == 2; }); });
  ASSERT_TRUE(base_testing::wait_for_condition([&] { return tx.waiting() == 2; }, std::chrono::minutes(1)));
  // The task takes the change; the thread wants another value and waits on.
  tx.send(1);
  EXPECT_TRUE(fut.get());
  ASSERT_TRUE(base_testing::wait_for_condition([&] { return tx.waiting() == 1; }, std::chrono::minutes(1)));
  tx.send(2);
  waiter.join();
  EXPECT_EQ(tx.waiting(), 0u);
  // A wait that gives up at its deadline is not counted after it.
  auto rx3 = tx.subscribe();
  EXPECT_EQ(rx3.wait_for_blocking_until([](int v) { return v == 3; }, std::chrono::steady_clock::now() + 1ms),
            std::nullopt);
  EXPECT_EQ(tx.waiting(), 0u);
}

// Copies of a sender count; a move passes its count on; only the last one
// going ends the watch.
TEST(WatchTest, OnlyTheLastSenderCopyEndsTheWatch) {
  auto [tx, rx] = make_watch<int>(0);
  auto copy = tx;
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.sender_gone());
  copy.send(1);
  EXPECT_TRUE(rx.changed_blocking());
  auto moved = std::move(copy);
  EXPECT_FALSE(rx.sender_gone());
  // A sender assigned over gives up the watch it sent to.
  auto [other_tx, other_rx] = make_watch<int>(0);
  moved = other_tx;
  EXPECT_TRUE(rx.sender_gone());
  EXPECT_FALSE(rx.changed_blocking());
  { auto gone = std::move(other_tx); }
  EXPECT_FALSE(other_rx.sender_gone());
  { auto gone = std::move(moved); }
  EXPECT_TRUE(other_rx.sender_gone());
}

// A task still waiting when its runtime goes is dropped with the runtime's
// other work; a thread that outlives the runtime (a detached engine thread,
// say) may still change the watch and destroy it, and touches nothing freed.
TEST(WatchTest, AWaitOutstandingWhenTheRuntimeGoesIsDroppedWithIt) {
  auto [tx, rx] = make_watch<int>(0);
  auto frame_alive = std::make_shared<int>(0);
  std::weak_ptr<int> frame_watch = frame_alive;
  {
    Runtime rt;
    auto parked = std::make_shared<std::promise<void>>();
    auto fut = parked->get_future();
    rt.spawn([](WatchReceiver<int> r, std::shared_ptr<int> keep,
                std::shared_ptr<std::promise<void>> parked) -> asio::awaitable<void> {
      parked->set_value();
      (void)co_await r.changed();
      (void)keep;
    }(rx, std::move(frame_alive), parked));
    fut.get();
    std::this_thread::sleep_for(20ms);
  }
  // The waiting task's frame went with the runtime.
  EXPECT_TRUE(frame_watch.expired());
  std::thread late([tx = std::move(tx)]() mutable {
    tx.send(1);
    auto gone = std::move(tx);
  });
  late.join();
}

// An executor that holds work on an io_context and, once it has queued a
// function there, says so and takes its time before it returns: the window
// in which a thread that posts still uses the context after the function
// could already have run.
class SlowToReturnExecutor {
 public:
  SlowToReturnExecutor(asio::io_context& io, std::shared_ptr<std::atomic<bool>> queued)
      : inner_(asio::require(io.get_executor(), asio::execution::outstanding_work.tracked)),
        queued_(std::move(queued)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  SlowToReturnExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <class F>
  void execute(F&& f) const {
    asio::execution::execute(inner_, std::forward<F>(f));
    queued_->store(true);
    std::this_thread::sleep_for(50ms);
  }
  friend bool operator==(const SlowToReturnExecutor& a, const SlowToReturnExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const SlowToReturnExecutor& a, const SlowToReturnExecutor& b) noexcept { return !(a == b); }

 private:
  // Each copy counts as work: destroying one tells the context, so a copy
  // that outlives the context is seen by the sanitizers.
  decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                         asio::execution::outstanding_work.tracked)) inner_;
  std::shared_ptr<std::atomic<bool>> queued_;
};

// A thread the context does not own (a detached engine thread, say) wakes a
// parked wait while another thread, released by the same change, destroys
// the context at once (as a test ends when an engine's last thread says it
// ended). The destruction waits for the waking thread to be done with it.
TEST(WatchTest, AWakeRacingTheContextsDestructionTouchesNothingFreed) {
  struct Gate : detail::SenderCountedState {
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto queued = std::make_shared<std::atomic<bool>>(false);
  std::thread waker;
  bool ran = false;
  {
    auto io = std::make_unique<asio::io_context>();
    auto ready = [&] { return gate->open; };
    auto enlist = [&](std::shared_ptr<detail::AsyncWaiter> w) { gate->waiters.add(std::move(w)); };
    detail::async_wait_until_woken(
        gate->mu, ready, enlist,
        asio::bind_executor(SlowToReturnExecutor(*io, queued), [&](std::error_code) { ran = true; }));
    waker = std::thread([gate] {
      std::unique_lock lock(gate->mu);
      gate->open = true;
      gate->wake_all(lock);
    });
    {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    // The context goes while the waking thread is still inside its post.
    while (!queued->load()) std::this_thread::yield();
    io.reset();
  }
  waker.join();
  // The context went before it ran anything: the handler was dropped with it.
  EXPECT_FALSE(ran);
}

TEST(WatchTest, WaitForSeesSatisfyingValueOrGivesUp) {
  Runtime rt;
  auto [tx, rx] = make_watch<int>(0);
  auto fut = asio::co_spawn(
      rt.new_strand(),
      [](WatchReceiver<int> r) -> asio::awaitable<std::optional<int>> {
        co_return co_await r.wait_for([](int v) { return v >= 3; });
      }(rx),
      asio::use_future);
  for (int i = 1; i <= 4; ++i) tx.send(i);
  auto got = fut.get();
  ASSERT_TRUE(got);
  EXPECT_GE(*got, 3);
}

// Four producers on their own threads, each sending an increasing sequence:
// the receiver must see every item, each producer's in its order, and then
// the end once all producers are gone.
template <class Receive>
void check_per_producer_order(Receive receive_all) {
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([s = tx, p]() mutable {
      for (int i = 0; i < kItems; ++i) s.send({p, i});
    });
  }
  tx.reset();
  auto items = receive_all(rx);
  for (auto& t : producers) t.join();
  std::vector<int> next(kProducers, 0);
  for (auto [p, i] : items) {
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
  }
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems);
}

TEST(ChannelTest, BlockingReceiveKeepsPerProducerOrderAndEnds) {
  check_per_producer_order([](Receiver<std::pair<int, int>>& rx) {
    std::vector<std::pair<int, int>> out;
    while (auto item = rx.recv_blocking()) out.push_back(*item);
    return out;
  });
}

TEST(ChannelTest, AwaitableReceiveKeepsPerProducerOrderAndEnds) {
  Runtime rt(3);
  check_per_producer_order([&rt](Receiver<std::pair<int, int>>& rx) {
    return block_on(rt, [](Receiver<std::pair<int, int>>& r) -> asio::awaitable<std::vector<std::pair<int, int>>> {
      std::vector<std::pair<int, int>> out;
      while (auto item = co_await r.recv()) out.push_back(*item);
      co_return out;
    }(rx));
  });
}

TEST(ChannelTest, TimedOutReceiveLosesNothing) {
  Runtime rt;
  auto [tx, rx] = make_channel<int>();
  auto first = block_on(rt, with_timeout(20ms, rx.recv()));
  EXPECT_FALSE(first);  // timed out
  tx.send(7);
  auto second = block_on(rt, with_timeout(5s, rx.recv()));
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, 7);
}

asio::awaitable<void> until_ready(Receiver<int>& rx) {
  (void)co_await rx.ready();
}

// A wait that loses a race ends with a value (no exception thrown through
// the race), for the watch and for the channel alike.
TEST(WatchTest, ALostRaceEndsTheWaitsAsValues) {
  Runtime rt;
  auto [tx, rx] = make_watch<int>(0);
  auto [ctx, crx] = make_channel<int>();
  struct Seen {
    std::optional<WatchChange> watch;
    std::optional<bool> channel;
  };
  auto seen = std::make_shared<Seen>();
  auto race = [](WatchReceiver<int> r, Receiver<int>& c, std::shared_ptr<Seen> s) -> asio::awaitable<int> {
    auto watch_wait = [](WatchReceiver<int>& r, std::shared_ptr<Seen> s) -> asio::awaitable<void> {
      s->watch = co_await r.next_change();
    };
    auto channel_wait = [](Receiver<int>& c, std::shared_ptr<Seen> s) -> asio::awaitable<void> {
      s->channel = co_await c.ready();
    };
    auto r1 = co_await (watch_wait(r, s) || channel_wait(c, s) || sleep_for(std::chrono::milliseconds(1)));
    co_return static_cast<int>(r1.index());
  };
  EXPECT_EQ(block_on(rt, race(rx, crx, seen)), 2);
  EXPECT_EQ(seen->watch, WatchChange::Cancelled);
  EXPECT_EQ(seen->channel, false);
  // The same waits with something to see end at once with it.
  tx.send(1);
  ctx.send(1);
  EXPECT_EQ(
      block_on(rt,
               [](WatchReceiver<int> r) -> asio::awaitable<WatchChange> { co_return co_await r.next_change(); }(rx)),
      WatchChange::Changed);
  EXPECT_EQ(block_on(rt, [](Receiver<int>& c) -> asio::awaitable<bool> { co_return co_await c.ready(); }(crx)), true);
}

TEST(ChannelTest, ReadyRacedAgainstATimerNeverTakesAnItem) {
  Runtime rt;
  auto [tx, rx] = make_channel<int>();
  // Many short races, with items arriving at random moments between them:
  // every item must still be there for try_recv afterwards.
  std::thread producer([s = tx]() mutable {
    for (int i = 0; i < 200; ++i) {
      s.send(i);
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
    }
  });
  tx.reset();
  std::vector<int> got;
  while (got.size() < 200) {
    (void)block_on(rt, with_timeout(std::chrono::microseconds(100), until_ready(rx)));
    while (auto item = rx.try_recv()) got.push_back(*item);
  }
  producer.join();
  block_on(rt, until_ready(rx));  // ended: returns at once
  EXPECT_TRUE(rx.ended());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

// The channel ends only when the last of its senders goes, however the
// senders were copied, moved, assigned over or reset.
TEST(ChannelTest, OnlyTheLastSenderEndsTheChannel) {
  auto [tx, rx] = make_channel<int>();
  auto copy = tx;
  auto moved = std::move(tx);
  tx.reset();  // an empty sender gives up nothing
  EXPECT_FALSE(tx.send(0));
  auto [other_tx, other_rx] = make_channel<int>();
  copy = other_tx;
  EXPECT_FALSE(rx.ended());
  EXPECT_TRUE(moved.send(1));
  moved.reset();
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  EXPECT_TRUE(rx.ended());
  other_tx.reset();
  EXPECT_FALSE(other_rx.ended());
  EXPECT_TRUE(copy.send(2));
  copy.reset();
  EXPECT_EQ(other_rx.try_recv(), 2);
  EXPECT_TRUE(other_rx.ended());
}

TEST(ChannelTest, SendAfterReceiverGoneFails) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  EXPECT_TRUE(tx.receiver_gone());
}

TEST(AsyncMutexTest, TasksTakeTurns) {
  Runtime rt(4);
  AsyncMutex mu;
  int inside = 0;
  int max_inside = 0;
  int total = 0;
  TaskSet tasks(rt);
  for (int i = 0; i < 20; ++i) {
    tasks.spawn([](AsyncMutex& m, int& in, int& most, int& sum) -> asio::awaitable<void> {
      for (int k = 0; k < 20; ++k) {
        auto guard = co_await m.lock();
        most = std::max(most, ++in);
        co_await sleep_for(100us);
        ++sum;
        --in;
      }
    }(mu, inside, max_inside, total));
  }
  tasks.join_blocking();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 400);
}

TEST(TaskSetTest, CancelAllEndsWaitingTasks) {
  Runtime rt;
  auto [tx, rx] = make_watch<int>(0);
  std::atomic<int> ended{0};
  TaskSet tasks(rt);
  for (int i = 0; i < 3; ++i) {
    tasks.spawn([](WatchReceiver<int> r, std::atomic<int>& n) -> asio::awaitable<void> {
      struct Count {
        std::atomic<int>& n;
        ~Count() { ++n; }
      } count{n};
      co_await r.changed();  // never changes
    }(rx, ended));
  }
  EXPECT_EQ(tasks.running(), 3u);
  // The cancellation goes through each task's strand after the task's start,
  // so it finds every task waiting.
  tasks.cancel_all();
  tasks.join_blocking();
  EXPECT_EQ(ended, 3);
}

TEST(RuntimeTest, BlockingPoolAndInsideFlag) {
  Runtime rt;
  EXPECT_FALSE(inside_runtime());
  EXPECT_EQ(Runtime::current(), nullptr);
  auto r = block_on(rt, [](Runtime& runtime) -> asio::awaitable<std::pair<bool, int>> {
    bool in_task = inside_runtime() && Runtime::current() == &runtime;
    int v = co_await runtime.spawn_blocking([] { return 41 + 1; });
    co_return std::pair{in_task, v};
  }(rt));
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, 42);
}

// Both the worker and the blocking-pool case: shutdown gives up on a busy
// thread after its limit, and that thread, once its work returns, still finds
// the runtime's context where it left it although the Runtime is gone.
TEST(RuntimeTest, ShutdownLeavesABusyThreadWhatItRunsIn) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking ? "blocking pool" : "worker");
    auto rt = std::make_unique<Runtime>(1, 1);
    std::promise<void> arrived;
    std::promise<void> release;
    std::promise<void> ended;
    auto busy = [&arrived, released = release.get_future().share(), &ended] {
      base_testing::set_when_thread_ends(ended);
      arrived.set_value();
      released.wait();
    };
    if (blocking) {
      rt->spawn([](Runtime& r, std::function<void()> f) -> asio::awaitable<void> {
        co_await r.spawn_blocking(std::move(f));
      }(*rt, busy));
    } else {
      asio::post(rt->executor(), busy);
    }
    arrived.get_future().wait();
    auto shut = std::async(std::launch::async, [&rt] { return rt->shutdown(20ms); });
    // A generous bound: a shutdown that waits for the busy thread never ends.
    bool bounded = shut.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(bounded) << "shutdown waited for a thread that was still busy";
    if (bounded) {
      EXPECT_FALSE(shut.get()) << "the busy thread counted as ended";
      rt.reset();
    }
    release.set_value();
    ended.get_future().wait();
    if (!bounded) shut.wait();
  }
}

// A receive pending on a socket as the runtime goes: its context ends before
// the drop returns, closing the socket and dropping the receive's handler
// (whose destructor takes its time, as ending what a context holds may), and
// nothing is left to say.
TEST(RuntimeTest, DroppingARuntimeEndsItsContextsBeforeItReturns) {
  auto said = std::make_shared<std::vector<std::string>>();
  auto handler_alive = std::make_shared<int>(0);
  std::weak_ptr<int> handler_watch = handler_alive;
  {
    Runtime rt(1, 1);
    rt.set_end_report([said](std::string_view text) { said->emplace_back(text); });
    using asio::ip::udp;
    auto socket = std::make_shared<udp::socket>(rt.context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto buffer = std::make_shared<std::array<std::uint8_t, 16>>();
    struct SlowToGo {
      std::shared_ptr<int> alive;
      ~SlowToGo() {
        if (alive) std::this_thread::sleep_for(100ms);
      }
    };
    auto slow = std::make_shared<SlowToGo>(SlowToGo{std::move(handler_alive)});
    socket->async_receive(asio::buffer(*buffer), [socket, buffer, slow](std::error_code, std::size_t) {});
    EXPECT_TRUE(rt.shutdown(60s));
  }
  EXPECT_TRUE(handler_watch.expired()) << "the drop returned before the runtime's context had ended";
  EXPECT_TRUE(said->empty()) << said->front();
}

// A thread that shutdown gave up on lets its share of the contexts go just
// as the runtime is dropped, at many moments around the drop: the contexts
// end on that thread or on the runtime's own ending thread, never on the
// dropping one, whose wait for them has the shutdown's limit.
TEST(RuntimeTest, ADropNeverEndsTheContextsOnItsOwnThread) {
  constexpr int kRuns = 2000;
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::thread::id> on;
  };
  // Goes with the context that holds it, and says on which thread.
  struct Witness {
    std::shared_ptr<Ended> ended;
    explicit Witness(std::shared_ptr<Ended> e) : ended(std::move(e)) {}
    Witness(Witness&& other) noexcept : ended(std::move(other.ended)) {}
    ~Witness() {
      if (!ended) return;
      {
        std::lock_guard lock(ended->mu);
        ended->on = std::this_thread::get_id();
      }
      ended->cv.notify_all();
    }
  };
  std::mt19937 random(7);
  int on_dropping_thread = 0;
  for (int run = 0; run < kRuns; ++run) {
    auto rt = std::make_unique<Runtime>(1, 1);
    rt->set_end_report([](std::string_view) {});
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    asio::post(rt->executor(), [arrived, release] {
      arrived->store(true);
      while (!release->load()) std::this_thread::yield();
    });
    for (auto from = std::chrono::steady_clock::now(); !arrived->load();) {
      ASSERT_LT(std::chrono::steady_clock::now() - from, 60s) << "the worker never took its work";
      std::this_thread::yield();
    }
    ASSERT_FALSE(rt->shutdown(0ms));
    auto ended = std::make_shared<Ended>();
    // Queued on the stopped context, never run: it goes when the context ends.
    asio::post(rt->executor(), [witness = Witness(ended)] {});
    const auto lead = std::chrono::microseconds(random() % 51);
    release->store(true);
    for (auto from = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - from < lead;) {
    }
    rt.reset();
    std::unique_lock lock(ended->mu);
    ASSERT_TRUE(ended->cv.wait_for(lock, 60s, [&] { return ended->on.has_value(); }))
        << "the contexts of run " << run << " had not ended a minute after the drop";
    if (*ended->on == std::this_thread::get_id()) ++on_dropping_thread;
  }
  EXPECT_EQ(on_dropping_thread, 0) << "of " << kRuns << " drops ended the contexts on the dropping thread";
}

TEST(RuntimeTest, ShutdownOfIdleThreadsEndsThemAll) {
  Runtime rt(2, 2);
  EXPECT_EQ(block_on(rt, rt.spawn_blocking([] { return 7; })), 7);
  EXPECT_TRUE(rt.shutdown(60s));
  EXPECT_TRUE(rt.shutdown(60s));  // a second call changes nothing
}

TEST(RuntimeTest, AStopEndsASleepThatWaitsForIt) {
  Runtime rt(1, 1);
  auto stop = rt.stop_token();
  EXPECT_TRUE(sleep_unless_stopped(stop, 1ms));
  // The sleeper's answer in a box of its own, so that a sleeper that never
  // wakes can be left behind: a future of std::async would wait for it.
  struct Slept {
    std::promise<bool> whole;
  };
  auto slept = std::make_shared<Slept>();
  auto answer = slept->whole.get_future();
  std::thread([slept, stop] { slept->whole.set_value(sleep_unless_stopped(stop, std::chrono::hours(1))); }).detach();
  EXPECT_TRUE(rt.shutdown(60s));
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the sleeper still slept a minute after the stop";
  EXPECT_FALSE(answer.get());
  EXPECT_FALSE(sleep_unless_stopped(stop, std::chrono::hours(1)));  // returns at once once stopped
}

TEST(RuntimeTest, CurrentIsNullOnceTheRuntimeIsGone) {
  auto rt = std::make_unique<Runtime>(1, 1);
  std::promise<void> arrived;
  std::promise<void> release;
  std::promise<void> ended;
  std::promise<Runtime*> seen;
  asio::post(rt->executor(), [&] {
    base_testing::set_when_thread_ends(ended);
    arrived.set_value();
    release.get_future().wait();
    seen.set_value(Runtime::current());
  });
  arrived.get_future().wait();
  EXPECT_FALSE(rt->shutdown(20ms));
  rt.reset();
  release.set_value();
  EXPECT_EQ(seen.get_future().get(), nullptr);
  ended.get_future().wait();
}

TEST(RuntimeTest, WithTimeoutGivesTheValueWhenInTime) {
  Runtime rt;
  auto r = block_on(rt, with_timeout(5s, []() -> asio::awaitable<int> { co_return 5; }()));
  EXPECT_EQ(r, 5);
  auto late = block_on(rt, with_timeout(10ms, sleep_for(10s)));
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace hoplark
