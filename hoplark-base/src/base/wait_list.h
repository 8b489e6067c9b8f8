// The one mechanism behind every awaitable wait of the runtime kit: a list of
// waiting tasks that a state change wakes. Each waiter completes once, either
// woken (no error) or cancelled (operation_aborted); a woken waiter checks its
// condition again, so spurious wake-ups are harmless.
//
// Tasks must run on a strand (Runtime::spawn does this): completion and
// cancellation then both happen on that strand and never race.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace hoplark::detail {

class AsyncWaiter {
 public:
  explicit AsyncWaiter(std::move_only_function<void(std::error_code)> fn) : fn_(std::move(fn)) {}

  // Completes the waiter once; later calls do nothing.
  //
  // The completion only posts the handler, and it runs with the mutex held:
  // the waking thread is often one the context does not own (a detached
  // thread ending, say), and until post has returned and its copies of the
  // handler's executor are gone, that thread still uses the context. A
  // context shutting down drops its parked waiters through drop(), which
  // takes this mutex, so its destruction waits for a completion in progress
  // instead of freeing the context under it.
  void complete(std::error_code ec) {
    std::lock_guard lock(mu_);
    if (!fn_) return;
    auto fn = std::move(fn_);
    fn_ = nullptr;
    fn(ec);
  }

  bool done() {
    std::lock_guard lock(mu_);
    return !fn_;
  }

  // Destroys the waiting handler without running it; later completions do nothing.
  void drop() {
    std::move_only_function<void(std::error_code)> fn;
    std::lock_guard lock(mu_);
    fn = std::move(fn_);
    fn_ = nullptr;
    // `fn` goes after the lock: destroying a handler may run any destructor.
  }

 private:
  std::mutex mu_;
  std::move_only_function<void(std::error_code)> fn_;
};

// The waiters parked by handlers of one execution context. A waiter lives in
// a WaitList that the context does not own: the list's owner (a watch shared
// with a detached thread, say) may wake or destroy it after the context is
// gone, and its handler holds the context's work. When the context shuts down
// it drops its parked waiters with the rest of its pending work, so nothing
// later runs or destroys a handler whose context is gone.
class ParkedWaiters : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<AsyncWaiter>& waiter) {
    std::lock_guard lock(mu_);
    // Ended waiters are cleared out whenever the list has doubled.
    if (waiters_.size() >= clear_at_) {
      std::erase_if(waiters_, [](const std::weak_ptr<AsyncWaiter>& w) {
        auto alive = w.lock();
        return !alive || alive->done();
      });
      clear_at_ = std::max<std::size_t>(kFirstClear, 2 * waiters_.size());
    }
    waiters_.push_back(waiter);
  }

 private:
  static constexpr std::size_t kFirstClear = 64;

  void shutdown() override {
    std::vector<std::weak_ptr<AsyncWaiter>> parked;
    {
      std::lock_guard lock(mu_);
      parked.swap(waiters_);
    }
    for (auto& w : parked) {
      if (auto alive = w.lock()) alive->drop();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<AsyncWaiter>> waiters_;
  std::size_t clear_at_ = kFirstClear;
};

// Held by a structure beside its own mutex; every method expects that mutex
// to be held except wake_all's completion step, which runs after it is
// released (see take_all).
class WaitList {
 public:
  void add(std::shared_ptr<AsyncWaiter> w) {
    std::erase_if(waiters_, [](const auto& x) { return x->done(); });
    waiters_.push_back(std::move(w));
  }
  // Under the owner's lock: take the waiters out; complete them after unlocking.
  std::vector<std::shared_ptr<AsyncWaiter>> take_all() { return std::exchange(waiters_, {}); }
  // Under the owner's lock: the waiters neither woken nor cancelled yet.
  std::size_t waiting() const {
    return static_cast<std::size_t>(
        std::count_if(waiters_.begin(), waiters_.end(), [](const auto& x) { return !x->done(); }));
  }

  static void wake(std::vector<std::shared_ptr<AsyncWaiter>> waiters) {
    for (auto& w : waiters) w->complete({});
  }

 private:
  std::vector<std::shared_ptr<AsyncWaiter>> waiters_;
};

// Starts an asynchronous wait: `ready` and `enlist` are called with the owner's
// mutex held. When ready() is already true the handler completes at once
// (posted); else a waiter is enlisted and completes on wake or cancellation.
//
// Callers pass `ready` and `enlist` as named objects, never as temporaries:
// g++ 12 destroys temporaries inside a co_await expression twice.
template <class Token, class Mutex, class Ready, class Enlist>
auto async_wait_until_woken(Mutex& mu, Ready& ready, Enlist& enlist, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [&mu, &ready, &enlist](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto work = asio::make_work_guard(ex);
        // Runs under the waiter's mutex (see AsyncWaiter::complete). The
        // work guard travels with the posted handler, so the context keeps
        // its work until the handler has run or been dropped with it.
        auto fn = [h = std::move(handler), work = std::move(work)](std::error_code ec) mutable {
          auto ex2 = work.get_executor();
          asio::post(ex2, [h = std::move(h), work = std::move(work), ec]() mutable {
            auto s = asio::get_associated_cancellation_slot(h);
            if (s.is_connected()) s.clear();
            std::move(h)(ec);
          });
        };
        auto waiter = std::make_shared<AsyncWaiter>(std::move(fn));
        {
          std::unique_lock lock(mu);
          if (!ready()) {
            enlist(waiter);
            lock.unlock();
            asio::use_service<ParkedWaiters>(asio::query(ex, asio::execution::context)).add(waiter);
            if (slot.is_connected()) {
              slot.assign([weak = std::weak_ptr<AsyncWaiter>(waiter)](asio::cancellation_type) {
                if (auto w = weak.lock()) w->complete(asio::error::operation_aborted);
              });
            }
            return;
          }
        }
        waiter->complete({});
      },
      token);
}

}  // namespace hoplark::detail
