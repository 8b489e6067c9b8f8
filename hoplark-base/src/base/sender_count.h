// Counted senders for the runtime kit's channels and watches: what their
// handles share (a lock, the threads and tasks waiting on it, how many
// senders are left) and the sender handle whose last copy, going, wakes every
// waiter so that each sees the senders gone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "base/wait_list.h"

namespace hoplark::detail {

// The shared part of a structure with counted senders; the structure derives
// from it and adds what it holds. It starts with one sender: the handle that
// make_* hands out.
struct SenderCountedState {
  std::mutex mu;
  std::condition_variable cv;
  WaitList waiters;
  std::size_t senders = 1;

  // With mu held by `lock`: releases it, then wakes every waiting thread and
  // task (a parked task's completion must not run under the lock).
  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto woken = waiters.take_all();
    lock.unlock();
    cv.notify_all();
    WaitList::wake(std::move(woken));
  }
};

// One sender of a State derived from SenderCountedState. A copy counts as
// one more sender; a move passes the count on and leaves an empty handle.
template <class State>
class SenderCount {
 public:
  // Takes over the sender the state was made with.
  explicit SenderCount(std::shared_ptr<State> s) : s_(std::move(s)) {}
  SenderCount(const SenderCount& o) : s_(o.s_) {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  SenderCount(SenderCount&& o) noexcept = default;
  SenderCount& operator=(SenderCount o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SenderCount() { reset(); }

  // Gives this sender up (as destruction would); the handle is empty after.
  void reset() {
    if (!s_) return;
    std::unique_lock lock(s_->mu);
    if (--s_->senders == 0) s_->wake_all(lock);
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }
  State* operator->() const { return s_.get(); }
  const std::shared_ptr<State>& state() const { return s_; }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace hoplark::detail
