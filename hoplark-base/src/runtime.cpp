/*
 * Runs asio coroutines on worker threads that all drive one io_context, and reports escaped
 * exceptions through a replaceable panic handler. Thread-local values tell code whether it runs on
 * a runtime worker and which Runtime owns it. Detached tasks and TaskSet tasks each start on a
 * fresh strand. TaskSet tracks its tasks in a shared entry list and a watched counter that join
 * waits on. It cancels tasks by emitting each one's signal on that task's strand. AsyncMutex
 * serves coroutine and blocking lockers from one flag guarded by a std::mutex.
 */
#include "runtime.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

namespace hoplark {

namespace {
thread_local bool t_inside_runtime = false;
thread_local Runtime* t_current_runtime = nullptr;

// Function-local statics, so the mutex and handler exist on first use whatever the order of static
// initialisation.
std::mutex& panic_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& panic_handler() {
  static std::function<void(std::string_view)> h;
  return h;
}
}  // namespace

namespace detail {
void set_inside_runtime(bool on) { t_inside_runtime = on; }
void set_current_runtime(Runtime* rt) { t_current_runtime = rt; }
}  // namespace detail

bool inside_runtime() { return t_inside_runtime; }

Runtime* Runtime::current() { return t_current_runtime; }

void set_panic_handler(std::function<void(std::string_view)> handler) {
  std::lock_guard lock(panic_mu());
  panic_handler() = std::move(handler);
}

// The handler is copied under the lock and called outside it. A handler that itself calls
// set_panic_handler or report_panic therefore does not deadlock.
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

// Only meaningful inside a catch block, because the bare throw rethrows the exception being
// handled.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown exception";
  }
}

// A blocking pool size of 0 is raised to 1, as a worker count of 0 is below.
Runtime::Runtime(unsigned workers, unsigned blocking)
    : blocking_(blocking == 0 ? 1 : blocking), running_(std::make_shared<std::atomic<unsigned>>(0)) {
  // The work guard keeps io_.run() from returning while the queue is empty. shutdown resets it.
  work_.emplace(io_.get_executor());
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    // Counted before the thread starts, so shutdown cannot see zero while a worker is still
    // launching.
    running_->fetch_add(1);
    // Each worker holds its own reference to the shared counter, keeping the counter alive even if
    // the thread outlives the Runtime.
    workers_.emplace_back([this, running = running_] {
      set_thread_name("hoplark-runtime");
      detail::set_inside_runtime(true);
      detail::set_current_runtime(this);
      for (;;) {
        try {
          // An exception out of a handler unwinds run(). It is reported and run() is entered
          // again, so one failing handler does not end the worker. A normal return means the
          // context was stopped.
          io_.run();
          break;
        } catch (...) {
          report_panic(current_exception_text());
        }
      }
      running->fetch_sub(1);
    });
  }
}

Runtime::~Runtime() { shutdown(std::chrono::seconds(5)); }

namespace {
// Strands are made on the plain executor underneath, never on another strand.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) return strand->get_inner_executor();
  return ex;
}
}  // namespace

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // Each detached task gets a fresh strand, so its own handlers never run concurrently.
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

void Runtime::spawn(asio::awaitable<void> task) { spawn_detached(executor(), std::move(task)); }

void Runtime::shutdown(std::chrono::milliseconds limit) {
  // Later calls, including the destructor's, return at once.
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 2 ms until all workers have left run() or the limit passes.
  while (running_->load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Threads are joined only when every worker has finished. Otherwise they are detached rather
  // than waited on.
  for (auto& t : workers_) {
    if (running_->load() == 0) {
      t.join();
    } else {
      t.detach();
    }
  }
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit, asio::awaitable<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto timer = sleep_for(limit);
  // Whichever operation finishes first cancels the other. Index 0 means op finished before the
  // timer.
  auto r = co_await (std::move(op) || std::move(timer));
  co_return r.index() == 0;
}

// ---- AsyncMutex

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // Loops because a woken waiter may find the flag taken by another locker before it resumes.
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
    auto [ec] = co_await detail::async_wait_until_woken(mu_, ready, enlist,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
    // A failed wait, such as a cancelled one, surfaces as a system_error.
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

// Wakes one blocked thread and every enlisted coroutine waiter after unlocking. They race for the
// flag, and losers wait again.
void AsyncMutex::release() {
  std::unique_lock lock(mu_);
  held_ = false;
  auto woken = waiters_.take_all();
  lock.unlock();
  cv_.notify_one();
  detail::WaitList::wake(std::move(woken));
}

// ---- TaskSet

namespace {
auto make_count() { return make_watch<std::size_t>(0); }
}  // namespace

TaskSet::TaskSet(Runtime& rt) : TaskSet(rt.executor()) {}

TaskSet::TaskSet(asio::any_io_executor ex)
    : ex_(std::move(ex)), state_(std::make_shared<State>()), count_tx_(make_count().first),
      count_rx_(count_tx_.subscribe()) {}

TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::spawn(asio::awaitable<void> task) {
  auto entry = std::make_shared<Entry>();
  entry->strand = asio::make_strand(ex_);
  {
    std::lock_guard lock(state_->mu);
    // Finished entries are pruned here, so the list does not grow with completed tasks.
    std::erase_if(state_->entries, [](const auto& e) { return e->done; });
    state_->entries.push_back(entry);
  }
  // Counted before co_spawn, so join cannot see zero while this task is pending.
  count_tx_.send_if_modified([](std::size_t& n) {
    ++n;
    return true;
  });
  auto count = count_tx_;
  auto state = state_;
  // The completion handler holds entry, state and the counter, keeping them alive even if the
  // TaskSet is destroyed first.
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->signal.slot(), [entry, state, count](std::exception_ptr e) mutable {
                   {
                     // done is set under the lock that spawn and cancel_all use to read the list.
                     std::lock_guard lock(state->mu);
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
                   // The count drops last, after any failure is reported, so join resumes only
                   // once the task is fully finished.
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
    // Copied under the lock so the posts below run without holding it.
    entries = state_->entries;
  }
  for (auto& e : entries) {
    // The signal belongs to the task's strand: emit it there.
    asio::post(e->strand, [e] {
      // Skips tasks that ended between the copy and this handler.
      if (!e->done) e->signal.emit(asio::cancellation_type::all);
    });
  }
}

// Reads the latest count without waiting.
std::size_t TaskSet::running() const { return count_rx_.borrow(); }

asio::awaitable<void> TaskSet::join() {
  auto rx = count_rx_;
  co_await rx.wait_for([](std::size_t n) { return n == 0; });
}

void TaskSet::join_blocking() {
  auto rx = count_rx_;
  rx.wait_for_blocking([](std::size_t n) { return n == 0; });
}

}  // namespace hoplark
