// Watch values: one current value with a version count. Receivers wait for a
// version they have not seen yet, on a plain thread or in a task; once every
// sender is gone, waiters are released and later waits return at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/sender_count.h"
#include "base/wait_list.h"

namespace hoplark {

namespace detail {
template <class T>
struct WatchState : SenderCountedState {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 1;
  std::size_t receivers = 0;
  // Threads blocked in a wait on `cv`.
  std::size_t blocked = 0;
};
}  // namespace detail

template <class T>
class WatchReceiver;

// How a wait for a new version ended, as a value: a wait raced against
// others is cancelled whenever another wins, which is no error.
enum class WatchChange { Changed, SendersGone, Cancelled };

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}

  // Replaces the value and wakes every waiter.
  void send(T value) {
    std::unique_lock lock(s_->mu);
    s_->value = std::move(value);
    ++s_->version;
    s_->wake_all(lock);
  }

  // Calls f on the value under the lock; when it returns true the change
  // counts as a new version and waiters wake. Returns what f returned.
  template <class F>
  bool send_if_modified(F&& f) {
    std::unique_lock lock(s_->mu);
    if (!f(s_->value)) return false;
    ++s_->version;
    s_->wake_all(lock);
    return true;
  }

  T get() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }

  // A receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_.state()); }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }

  // How many threads and tasks wait for a new version now, so that a test
  // can act once they are really waiting.
  std::size_t waiting() const {
    std::lock_guard lock(s_->mu);
    return s_->blocked + s_->waiters.waiting();
  }

 private:
  detail::SenderCount<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
    seen_ = s_->version;
  }
  WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
  }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }
  bool sender_gone() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0;
  }

  // Blocks until a version not seen yet (true, now seen) or until every
  // sender is gone without one (false).
  bool changed_blocking() {
    std::unique_lock lock(s_->mu);
    block_until(lock, std::chrono::steady_clock::time_point::max());
    return mark_locked();
  }

  // Awaitable form of changed_blocking. Cancellation ends the wait with an
  // asio::system_error (operation_aborted), as every Asio operation does, so
  // a task cancelled here unwinds.
  asio::awaitable<bool> changed() {
    auto change = co_await next_change();
    if (change == WatchChange::Cancelled) throw std::system_error(asio::error::operation_aborted);
    co_return change == WatchChange::Changed;
  }

  // As changed(), with cancellation as a value: for a wait raced against
  // others on a hot path, where a throw for every lost race would cost more
  // than the wait itself.
  asio::awaitable<WatchChange> next_change() {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_ || s_->senders == 0)
          co_return mark_locked() ? WatchChange::Changed : WatchChange::SendersGone;
      }
      if (!co_await wait_once()) co_return WatchChange::Cancelled;
    }
  }

  // Waits until pred(value) holds and returns that value (marked seen), or
  // nullopt once every sender is gone and the value does not satisfy it.
  template <class Pred>
  asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        seen_ = s_->version;
        if (pred(s_->value)) co_return s_->value;
        if (s_->senders == 0) co_return std::nullopt;
      }
      if (!co_await wait_once()) throw std::system_error(asio::error::operation_aborted);
    }
  }

  template <class Pred>
  std::optional<T> wait_for_blocking(Pred pred) {
    std::unique_lock lock(s_->mu);
    for (;;) {
      seen_ = s_->version;
      if (pred(s_->value)) return s_->value;
      if (s_->senders == 0) return std::nullopt;
      block_until(lock, std::chrono::steady_clock::time_point::max());
    }
  }

  // As wait_for_blocking, giving up at the deadline (nullopt).
  template <class Pred, class Clock, class Dur>
  std::optional<T> wait_for_blocking_until(Pred pred, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(s_->mu);
    for (;;) {
      seen_ = s_->version;
      if (pred(s_->value)) return s_->value;
      if (s_->senders == 0) return std::nullopt;
      if (!block_until(lock, deadline)) return std::nullopt;
    }
  }

 private:
  bool mark_locked() {
    if (s_->version != seen_) {
      seen_ = s_->version;
      return true;
    }
    return false;
  }

  // With the lock held: blocks until a version not seen yet or every sender
  // is gone (true), or until the deadline (false), counted as blocked.
  template <class Clock, class Dur>
  bool block_until(std::unique_lock<std::mutex>& lock, std::chrono::time_point<Clock, Dur> deadline) {
    auto ready = [&] { return s_->version != seen_ || s_->senders == 0; };
    ++s_->blocked;
    bool woke = true;
    if (deadline == std::chrono::time_point<Clock, Dur>::max()) {
      s_->cv.wait(lock, ready);
    } else {
      woke = s_->cv.wait_until(lock, deadline, ready);
    }
    --s_->blocked;
    return woke;
  }

  // False when the wait was cancelled.
  asio::awaitable<bool> wait_once() {
    auto seen = seen_;
    auto state = s_;
    auto ready = [&state, seen] { return state->version != seen || state->senders == 0; };
    auto enlist = [&state](std::shared_ptr<detail::AsyncWaiter> w) { state->waiters.add(std::move(w)); };
    auto [ec] = co_await detail::async_wait_until_woken(state->mu, ready, enlist,
                                                        asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

// A new watch holding `initial`; the receiver counts it as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchReceiver<T> r(s);
  return {WatchSender<T>(std::move(s)), std::move(r)};
}

}  // namespace hoplark
