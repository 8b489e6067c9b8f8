// The asynchronous runtime: an Asio io_context run by a few worker threads,
// each task on a strand of its own, a blocking pool for work that may wait,
// an awaitable mutex, a task set and races with timers.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "base/stop.h"
#include "base/watch.h"

namespace hoplark {

// Names the calling OS thread ("hoplark-status"); names longer than the
// platform allows are cut.
void set_thread_name(std::string_view name);

// True on the runtime's own worker threads (and its blocking pool's), false
// on every other thread.
bool inside_runtime();

// Runs fn on `where` (the blocking pool or a strand of it) and resumes the
// awaiting task on its own executor with fn's result; fn's exception is
// rethrown there.
template <class F>
auto run_on(asio::any_io_executor where, F fn) -> asio::awaitable<std::invoke_result_t<F>>;

class Runtime {
 public:
  // `workers` threads run tasks; `blocking` threads serve spawn_blocking.
  explicit Runtime(unsigned workers = 2, unsigned blocking = 4);
  // Shuts the runtime down (with 5 s for its threads unless shutdown came
  // first), then ends its contexts: what they still hold is dropped and
  // their sockets and handles closed. On Windows a context's end waits until
  // the system has completed every operation that was pending on what it
  // closed, and a system may never deliver one (Wine loses the receive under
  // way on a socket that closes just as data comes, once another socket takes
  // its handle's value). So the contexts end on a thread of their own, and
  // the caller waits for them at most the shutdown's limit: what is left then
  // is said through the end report and left to end on its own.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // The runtime whose worker (or blocking-pool) thread calls this, or nullptr
  // on any other thread and once that runtime is gone.
  static Runtime* current();

  asio::io_context& context();
  asio::any_io_executor executor();
  // A strand of its own for one task: its waits and cancellations never race.
  asio::any_io_executor new_strand();
  // A strand of the blocking pool: what is posted to it runs there one at a
  // time, in the order it was posted.
  asio::any_io_executor new_blocking_strand();

  // Starts a detached task on a new strand. An exception escaping it is a bug:
  // it is reported to the panic handler (see set_panic_handler).
  void spawn(asio::awaitable<void> task);

  // Runs fn on the blocking pool; the awaiting task resumes with its result.
  template <class F>
  auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
    return run_on(blocking_executor(), std::move(fn));
  }

  // Asked to stop as shutdown begins: blocking work that waits with
  // sleep_unless_stopped ends its wait then.
  StopToken stop_token() const;

  // Stops the workers and the blocking pool: pending work is dropped. Waits
  // at most `limit` for their threads to end; a thread still busy then is
  // left to finish on its own, and what it runs in stays alive until it has.
  // True when every thread ended in time (also on later calls). The first
  // call's limit also bounds the wait for the contexts' end when the runtime
  // is dropped.
  bool shutdown(std::chrono::milliseconds limit);

  // Where the runtime says what its end leaves unfinished (a line on
  // standard error unless set); set it before the runtime is dropped.
  void set_end_report(std::function<void(std::string_view)> report);

  // What the runtime's threads share; defined beside the runtime's code.
  struct Shared;

 private:
  asio::any_io_executor blocking_executor();
  void start_thread(asio::io_context& io, std::string_view name);
  void end_contexts();

  std::shared_ptr<Shared> shared_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  bool all_ended_ = true;
  std::chrono::milliseconds end_limit_{0};
  std::function<void(std::string_view)> end_report_;
};

// Starts a detached task on a new strand of `ex`'s context; an exception that
// escapes it (other than cancellation) is reported as a panic.
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task);

// What the runtime does with an exception that escapes a task or a thread
// body guarded by guard_thread: by default it is written to stderr.
void set_panic_handler(std::function<void(std::string_view what)> handler);
void report_panic(std::string_view what);
// The text of the exception being handled (inside a catch block).
std::string current_exception_text();

template <class F>
auto run_on(asio::any_io_executor where, F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  // The result travels through a shared box, so a resumed task reads it safely.
  struct Box {
    std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>> value;
    std::exception_ptr error;
  };
  auto box = std::make_shared<Box>();
  // Named, not a temporary: g++ 12 destroys temporaries in a co_await twice.
  auto initiation = [box, fn = std::move(fn), ex, where](auto handler) mutable {
    auto work = asio::make_work_guard(ex);
    asio::post(where, [box, fn = std::move(fn), h = std::move(handler), work = std::move(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          box->value.emplace(fn());
        }
      } catch (...) {
        box->error = std::current_exception();
      }
      auto ex2 = work.get_executor();
      asio::post(ex2, std::move(h));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
  if (box->error) std::rethrow_exception(box->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*box->value);
}

// Runs a task on the runtime and blocks the calling thread (which must not be
// one of the runtime's own) until it ends; its exception is rethrown.
template <class T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.new_strand(), std::move(task), asio::use_future).get();
}

// Sleeps on the current task's executor; cancellation throws.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);
// Waits until cancelled (which throws): the branch of a race that never wins.
asio::awaitable<void> wait_until_cancelled();

// Races `op` against a timer: the op's value, or nullopt when the time ran
// out first (the op is then cancelled and awaited).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto timer = sleep_for(limit);
  auto r = co_await (std::move(op) || std::move(timer));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The void form: true when op finished in time.
asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration limit, asio::awaitable<void> op);

// An awaitable mutex: tasks queue for it without blocking their thread.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_;
  };

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();
  Guard lock_blocking();

 private:
  void release();
  std::mutex mu_;
  std::condition_variable cv_;
  detail::WaitList waiters_;
  bool held_ = false;
};

// A set of tasks that ends together: cancel_all() asks each to stop, join()
// waits for all of them, and dropping the set cancels what is left (without
// waiting).
class TaskSet {
 public:
  explicit TaskSet(Runtime& rt);
  explicit TaskSet(asio::any_io_executor ex);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(asio::awaitable<void> task);
  void cancel_all();
  std::size_t running() const;
  asio::awaitable<void> join();
  void join_blocking();

 private:
  struct Entry {
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
    bool done = false;
  };
  struct State {
    std::mutex mu;
    std::vector<std::shared_ptr<Entry>> entries;
  };
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
  WatchSender<std::size_t> count_tx_;
  WatchReceiver<std::size_t> count_rx_;
};

}  // namespace hoplark
