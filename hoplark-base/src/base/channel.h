// An unbounded multi-producer channel. Senders are counted copies and never
// wait; the one receiver takes items in order with a blocking receive (plain
// threads) or an awaitable receive (tasks), and gets nothing once the channel
// is empty and every sender is gone.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "base/sender_count.h"
#include "base/wait_list.h"

namespace hoplark {

namespace detail {
template <class T>
struct ChannelState : SenderCountedState {
  std::deque<T> items;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  // Queues the item; false (the item dropped) when the receiver is gone.
  bool send(T item) {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    if (!s_->receiver_alive) return false;
    s_->items.push_back(std::move(item));
    s_->wake_all(lock);
    return true;
  }

  bool receiver_gone() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }

  // Gives up this sender early (as its destruction would).
  void reset() { s_.reset(); }

 private:
  detail::SenderCount<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, or nullopt once the channel is empty and every sender is gone.
  std::optional<T> recv_blocking() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    return pop_locked();
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    return pop_locked();
  }

  // Awaitable form of recv_blocking; cancellation throws operation_aborted
  // and takes no item.
  asio::awaitable<std::optional<T>> recv() {
    auto state = s_;
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (!state->items.empty() || state->senders == 0) co_return pop_locked();
      }
      auto ready = [&state] { return !state->items.empty() || state->senders == 0; };
      auto enlist = [&state](std::shared_ptr<detail::AsyncWaiter> w) { state->waiters.add(std::move(w)); };
      auto [ec] = co_await detail::async_wait_until_woken(state->mu, ready, enlist,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) throw std::system_error(ec);
    }
  }

  // Waits, without taking anything, until an item waits or every sender is
  // gone. A receive raced against other waits (asio's ||) could take an item
  // and then lose the race; racing ready() and then calling try_recv() never
  // loses one.
  // False when the wait was cancelled (a race it lost): a value, not a
  // throw, as it happens for every item a racing task takes.
  asio::awaitable<bool> ready() {
    auto state = s_;
    for (;;) {
      {
        std::lock_guard lock(state->mu);
        if (!state->items.empty() || state->senders == 0) co_return true;
      }
      auto ready = [&state] { return !state->items.empty() || state->senders == 0; };
      auto enlist = [&state](std::shared_ptr<detail::AsyncWaiter> w) { state->waiters.add(std::move(w)); };
      auto [ec] = co_await detail::async_wait_until_woken(state->mu, ready, enlist,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
  }

  // True once the channel is empty and every sender is gone.
  bool ended() const {
    std::lock_guard lock(s_->mu);
    return s_->items.empty() && s_->senders == 0;
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

  // Refuses further items and drops those waiting.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
    }
  }

 private:
  std::optional<T> pop_locked() {
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace hoplark
