/*
 * Runs asynchronous work on two Asio io_contexts, one for tasks and one for blocking work, each
 * served by its own threads. The threads share a Shared block through shared pointers and a
 * thread-local pointer. Runtime starts the threads, shutdown stops both contexts and waits a
 * bounded time, and the destructor hands the last share to a separate thread so a slow context end
 * cannot hang the caller. spawn_detached and TaskSet start each coroutine on a fresh strand and
 * report escaping exceptions other than cancellation as panics.
 */
#include "base/runtime.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace hoplark {

// What the runtime's threads run in. Each thread holds a share, so a thread
// that shutdown gave up on still finds its context after the Runtime is gone.
struct Runtime::Shared {
  // Declared first, destroyed last: work dropped from the blocking pool may
  // hold tasks whose destruction posts to the workers' context.
  asio::io_context io;
  asio::io_context blocking;
  // Cleared by the destructor, so current() returns nullptr on a thread still running after its
  // Runtime is gone.
  std::atomic<Runtime*> owner{nullptr};
  StopSource stop;
  std::mutex mu;
  std::condition_variable cv;
  // Indexed like threads_, because start_thread pushes here in the same order it appends threads.
  std::vector<bool> ended;  // by thread, in start order
  std::size_t running = 0;
};

namespace {
// Set by each runtime thread for its whole life; the Shared it points at stays alive because the
// thread's lambda holds a share.
thread_local Runtime::Shared* t_shared = nullptr;

std::mutex& panic_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& panic_handler() {
  static std::function<void(std::string_view)> h;
  return h;
}
}  // namespace

bool inside_runtime() {
  return t_shared != nullptr;
}

Runtime* Runtime::current() {
  return t_shared ? t_shared->owner.load(std::memory_order_acquire) : nullptr;
}

void set_panic_handler(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(panic_mu());
  panic_handler() = std::move(handler);
}

// The handler is copied under the lock and called outside it, so a handler that calls
// set_panic_handler or report_panic does not deadlock.
void report_panic(std::string_view what) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lock(panic_mu());
    h = panic_handler();
  }
  if (h) {
    h(what);
  } else {
    std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(what.size()), what.data());
  }
}

std::string current_exception_text() {
  try {
    // A bare throw rethrows the exception in flight; with none in flight it calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

Runtime::Runtime(unsigned workers, unsigned blocking) : shared_(std::make_shared<Shared>()) {
  shared_->owner.store(this, std::memory_order_release);
  // The work guards keep run() from returning while the queues are empty; shutdown resets them.
  work_.emplace(shared_->io.get_executor());
  blocking_work_.emplace(shared_->blocking.get_executor());
  // At least one thread serves each context, even when 0 is asked for.
  for (unsigned i = 0; i < std::max(workers, 1u); ++i) start_thread(shared_->io, "hoplark-runtime");
  for (unsigned i = 0; i < std::max(blocking, 1u); ++i) start_thread(shared_->blocking, "hoplark-blocking");
}

void Runtime::start_thread(asio::io_context& io, std::string_view name) {
  std::size_t index = 0;
  {
    std::lock_guard lock(shared_->mu);
    index = shared_->ended.size();
    shared_->ended.push_back(false);
    ++shared_->running;
  }
  threads_.emplace_back([shared = shared_, &io, name, index] {
    set_thread_name(name);
    t_shared = shared.get();
    // An exception out of run() is reported and run() is entered again, so one throwing handler
    // does not end the thread; only a normal return leaves the loop.
    for (;;) {
      try {
        io.run();
        break;
      } catch (...) {
        report_panic(current_exception_text());
      }
    }
    t_shared = nullptr;
    std::lock_guard lock(shared->mu);
    shared->ended[index] = true;
    --shared->running;
    shared->cv.notify_all();
  });
}

Runtime::~Runtime() {
  // After an earlier shutdown this returns at once, and end_limit_ keeps that call's limit.
  shutdown(std::chrono::seconds(5));
  shared_->owner.store(nullptr, std::memory_order_release);
  end_contexts();
}

void Runtime::set_end_report(std::function<void(std::string_view)> report) {
  end_report_ = std::move(report);
}

void Runtime::end_contexts() {
  // The contexts end with their last share. A thread that shutdown gave up on
  // holds one and may let it go at any moment, even as this looks: so the
  // caller's share always goes to a thread of its own, and the contexts end
  // there or on the last such thread, never on the caller.
  struct Ending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto ending = std::make_shared<Ending>();
  std::thread ender;
  try {
    // Moving shared_ into the lambda leaves the Runtime without a share, so this thread's reset
    // may be the one that destroys the contexts.
    ender = std::thread([shared = std::move(shared_), ending]() mutable {
      set_thread_name("hoplark-runtime-end");
      shared.reset();
      {
        std::lock_guard lock(ending->mu);
        ending->done = true;
      }
      ending->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // With no thread to end them on they ended here, in the failed start's
    // unwinding, as long as that took.
    return;
  }
  bool done = false;
  {
    std::unique_lock lock(ending->mu);
    // end_limit_ is the first shutdown's limit: 5 s when only the destructor shut the runtime
    // down.
    done = ending->cv.wait_for(lock, end_limit_, [&ending] { return ending->done; });
  }
  if (done) {
    ender.join();
    return;
  }
  ender.detach();
  auto text = fmt::format(
      "the runtime's context did not end within {} ms: the system has not completed an operation that was pending "
      "when its socket or handle closed, and the context is left to end on its own",
      end_limit_.count());
  if (end_report_) {
    end_report_(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

asio::io_context& Runtime::context() {
  return shared_->io;
}
asio::any_io_executor Runtime::executor() {
  return shared_->io.get_executor();
}
asio::any_io_executor Runtime::new_strand() {
  return asio::make_strand(shared_->io);
}
asio::any_io_executor Runtime::new_blocking_strand() {
  return asio::make_strand(shared_->blocking);
}
asio::any_io_executor Runtime::blocking_executor() {
  return shared_->blocking.get_executor();
}
StopToken Runtime::stop_token() const {
  return shared_->stop.token();
}

namespace {
// Strands are made on the plain executor underneath, never on another strand
// (a strand of a strand of a type-erased executor misreports its context).
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  // A strand over the plain executor yields that executor; a strand over a type-erased executor is
  // unwrapped again, so nested strands reduce to the base.
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return strand->get_inner_executor();
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return base_executor(strand->get_inner_executor());
  return ex;
}
}  // namespace

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(base_executor(ex)), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::system_error& se) {
      // A task ended by cancellation is not a bug.
      if (se.code() == asio::error::operation_aborted) return;
      report_panic(se.what());
    } catch (...) {
      report_panic(current_exception_text());
    }
  });
}

void Runtime::spawn(asio::awaitable<void> task) {
  spawn_detached(executor(), std::move(task));
}

bool Runtime::shutdown(std::chrono::milliseconds limit) {
  // Later calls repeat the first result. For example, with three threads and the third still busy
  // at the limit, ended is {true, true, false}: two threads are joined, the third is detached, and
  // false is returned now and afterwards.
  if (stopped_) return all_ended_;
  stopped_ = true;
  end_limit_ = limit;
  // Stop is requested before the contexts stop, so blocking work waiting on the token can end its
  // wait.
  shared_->stop.request_stop();
  work_.reset();
  blocking_work_.reset();
  // stop() makes run() return soon even with handlers still queued.
  shared_->io.stop();
  shared_->blocking.stop();
  std::vector<bool> ended;
  {
    std::unique_lock lock(shared_->mu);
    // ended is copied under the lock; a thread that ends after this copy is still detached below.
    shared_->cv.wait_for(lock, limit, [this] { return shared_->running == 0; });
    ended = shared_->ended;
  }
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    if (ended[i]) {
      threads_[i].join();
    } else {
      threads_[i].detach();
      // Reached only when ended[i] is false, so this sets all_ended_ to false.
      all_ended_ = all_ended_ && ended[i];
    }
  }
  threads_.clear();
  return all_ended_;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_until_cancelled() {
  // The expiry is never reached, so only cancellation ends the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto timer = sleep_for(limit);
  // The variant's index says which side finished first; the other side is cancelled.
  auto r = co_await (std::move(op) || std::move(timer));
  co_return r.index() == 0;
}

// ---- AsyncMutex

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // held_ is checked again after each wake, because release wakes every waiter and only one of
  // them can take the mutex.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
    }
    auto ready = [this] { return !held_; };
    auto enlist = [this](std::shared_ptr<detail::AsyncWaiter> w) { waiters_.add(std::move(w)); };
    auto [ec] =
        co_await detail::async_wait_until_woken(mu_, ready, enlist, asio::experimental::as_tuple(asio::use_awaitable));
    // A failed wait, such as a cancellation, throws instead of looping.
    if (ec) throw std::system_error(ec);
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(this);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !held_; });
  held_ = true;
  return Guard(this);
}

void AsyncMutex::release() {
  std::unique_lock lock(mu_);
  held_ = false;
  // Every queued waiter is taken under the lock and woken after it is released.
  auto woken = waiters_.take_all();
  lock.unlock();
  // One blocked thread is woken alongside all the async waiters; whichever locks mu_ first gets
  // the mutex, and the others wait again.
  cv_.notify_one();
  detail::WaitList::wake(std::move(woken));
}

// ---- TaskSet

namespace {
auto make_count() {
  return make_watch<std::size_t>(0);
}
}  // namespace

TaskSet::TaskSet(Runtime& rt) : TaskSet(rt.executor()) {}

TaskSet::TaskSet(asio::any_io_executor ex)
    : ex_(base_executor(ex)),
      state_(std::make_shared<State>()),
      count_tx_(make_count().first),
      count_rx_(count_tx_.subscribe()) {}

TaskSet::~TaskSet() {
  cancel_all();
}

void TaskSet::spawn(asio::awaitable<void> task) {
  auto entry = std::make_shared<Entry>();
  entry->strand = asio::make_strand(ex_);
  {
    std::lock_guard lock(state_->mu);
    // Finished entries are dropped only here, on the next spawn, so the list keeps them until
    // then.
    std::erase_if(state_->entries, [](const auto& e) { return e->done; });
    state_->entries.push_back(entry);
  }
  // The count rises before the task starts, so join cannot see zero between spawn and the task's
  // end.
  count_tx_.send_if_modified([](std::size_t& n) {
    ++n;
    return true;
  });
  auto count = count_tx_;
  auto state = state_;
  asio::co_spawn(
      entry->strand, std::move(task),
      asio::bind_cancellation_slot(entry->signal.slot(), [entry, state, count](std::exception_ptr e) mutable {
        {
          std::lock_guard lock(state->mu);
          // done is set under the state lock, which spawn's pruning also takes.
          entry->done = true;
        }
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::system_error& se) {
            if (se.code() != asio::error::operation_aborted) report_panic(se.what());
          } catch (...) {
            report_panic(current_exception_text());
          }
        }
        // The count drops only after done is set and any exception is reported; reaching zero
        // releases join.
        count.send_if_modified([](std::size_t& n) {
          --n;
          return true;
        });
      }));
}

void TaskSet::cancel_all() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(state_->mu);
    // The entries are copied so the posts below run without holding the lock.
    entries = state_->entries;
  }
  for (auto& e : entries) {
    // The signal belongs to the task's strand: emit it there.
    asio::post(e->strand, [e] {
      // Tasks that finished before this post ran get no signal.
      if (!e->done) e->signal.emit(asio::cancellation_type::all);
    });
  }
}

std::size_t TaskSet::running() const {
  return count_rx_.borrow();
}

asio::awaitable<void> TaskSet::join() {
  auto rx = count_rx_;
  co_await rx.wait_for([](std::size_t n) { return n == 0; });
}

void TaskSet::join_blocking() {
  auto rx = count_rx_;
  rx.wait_for_blocking([](std::size_t n) { return n == 0; });
}

}  // namespace hoplark
