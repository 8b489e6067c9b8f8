// The screen engine's two mailboxes and what travels in them. Work reaches
// the input and video threads only as owned messages; each thread takes its
// whole mailbox at once and works outside the lock.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "picture/screen_geometry.h"
#include "wire/phone.h"

namespace hoplark::host {

// Visits a message's variant with one lambda per kind.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

template <class Message>
class Mailbox {
 public:
  // Never blocks beyond two short locks, taken one after the other.
  void push(Message message) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(message));
    }
    waker_.wake();
  }
  // Only by the owning thread.
  std::deque<Message> take_all() {
    std::lock_guard lock(mu_);
    return std::exchange(queue_, {});
  }
  MailboxWaker& waker() { return waker_; }

 private:
  std::mutex mu_;
  std::deque<Message> queue_;
  MailboxWaker waker_;
};

namespace detail {
struct LetGoShared {
  enum class State { Waiting, Answered, Dropped };
  std::mutex mu;
  State state = State::Waiting;
  MailboxWaker waker;

  void settle(State s) {
    {
      std::lock_guard lock(mu);
      if (state != State::Waiting) return;
      state = s;
    }
    waker.wake();
  }
  State read() {
    std::lock_guard lock(mu);
    return state;
  }
};
}  // namespace detail

// The input thread's answer to a let-go request: sent once held input was
// released; dropping it unanswered ends the video thread's wait too.
class LetGoAck {
 public:
  explicit LetGoAck(std::shared_ptr<detail::LetGoShared> shared) : shared_(std::move(shared)) {}
  LetGoAck(LetGoAck&&) noexcept = default;
  LetGoAck& operator=(LetGoAck&&) noexcept = default;
  ~LetGoAck() {
    if (shared_) shared_->settle(detail::LetGoShared::State::Dropped);
  }
  void send() {
    if (shared_) shared_->settle(detail::LetGoShared::State::Answered);
    shared_.reset();
  }

 private:
  std::shared_ptr<detail::LetGoShared> shared_;
};

struct InputMessage {
  struct Phone {
    wire::PhoneMsg msg;
  };
  struct Geometry {
    ScreenGeometry geometry;
  };
  struct LetGo {
    LetGoAck ack;
  };
  struct Stop {};
  std::variant<Phone, Geometry, LetGo, Stop> value;
};

struct VideoCommand {
  struct Keyframe {};
  struct Hold {
    bool on = false;
  };
  // When the phone last sent input, for frame pacing.
  struct Activity {
    MonoTime at;
  };
  // The input thread is ready: the video thread may step.
  struct StepNow {};
  struct Stop {};
  std::variant<Keyframe, Hold, Activity, StepNow, Stop> value;
};

using InputMailbox = Mailbox<InputMessage>;
using VideoMailbox = Mailbox<VideoCommand>;

}  // namespace hoplark::host
