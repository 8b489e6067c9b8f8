// An input sink for tests: it records every batch it is handed and answers
// from a script that the test keeps and may change while the input thread
// runs (lock state, input desktop, the sign-in screen, partial sends).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/input_sink.h"

namespace hoplark::host::host_testing {

struct SinkScript {
  enum class Call { Send, UnlockKeys, SendAndRelease };
  struct Batch {
    Call call;
    input::Steps steps;
  };

  // Under `mu`; every change through `change` wakes the waiters.
  mutable std::mutex mu;
  std::condition_variable changed;

  std::vector<Batch> batches;
  // Answers of send and send_unlock_keys in order: a count of steps sent
  // (capped at the batch) or an error text; everything once they run out.
  std::deque<std::expected<std::size_t, std::string>> send_answers;
  // Reports of send_and_release in order; none once they run out.
  std::deque<std::optional<std::string>> release_answers;
  // Answers of follow_input_desktop in order; false once they run out.
  std::deque<bool> follow_moves;
  // Called with the lock held at every lock_state and follow (a test moves
  // the PC along its script from here).
  std::function<void(SinkScript&)> on_read;

  TypingMode typing_mode = TypingMode::Unicode;
  LockState lock_state = LockState::Unknown;
  bool follows = false;
  std::optional<std::string> desktop;
  bool lock_screen = false;
  bool sign_in_box = false;
  std::optional<CursorPoint> cursor = CursorPoint{0, 0};
  bool elevated = false;
  PanelState brightness = PanelState::Ready;
  // The next send throws (a bug in the sink).
  bool throw_on_send = false;
  // A send waits while this is set.
  bool stall_sends = false;
  int follow_calls = 0;
  // Sends that found the sink stalled.
  int stalled = 0;

  template <class F>
  void change(F&& f) {
    {
      std::lock_guard lock(mu);
      f(*this);
    }
    changed.notify_all();
  }
  // Waits until pred(*this) holds, checked under the lock after each change.
  bool wait_until(const std::function<bool(const SinkScript&)>& pred,
                  std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
  // Every step handed to the sink, in order.
  std::vector<input::InputStep> all_steps() const {
    std::lock_guard lock(mu);
    std::vector<input::InputStep> out;
    for (const auto& b : batches) out.insert(out.end(), b.steps.begin(), b.steps.end());
    return out;
  }
};

class ScriptedSink final : public InputSink {
 public:
  explicit ScriptedSink(std::shared_ptr<SinkScript> script) : s_(std::move(script)) {}

 private:
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(s_->mu);
    return f(*s_);
  }

 public:
  std::expected<std::size_t, std::string> send(std::span<const input::InputStep> steps) override {
    return answer_send(SinkScript::Call::Send, steps);
  }
  std::expected<std::size_t, std::string> send_unlock_keys(std::span<const input::InputStep> steps) override {
    return answer_send(SinkScript::Call::UnlockKeys, steps);
  }
  std::optional<std::string> send_and_release(std::span<const input::InputStep> steps) override {
    std::unique_lock lock(s_->mu);
    wait_while_stalled(lock);
    if (std::exchange(s_->throw_on_send, false)) throw std::runtime_error("the sink broke");
    record(SinkScript::Call::SendAndRelease, steps);
    std::optional<std::string> report;
    if (!s_->release_answers.empty()) {
      report = std::move(s_->release_answers.front());
      s_->release_answers.pop_front();
    }
    lock.unlock();
    s_->changed.notify_all();
    return report;
  }

  TypingMode typing_mode() override {
    return read([](SinkScript& s) { return s.typing_mode; });
  }
  LockState lock_state() override {
    return read([](SinkScript& s) {
      if (s.on_read) s.on_read(s);
      return s.lock_state;
    });
  }
  bool follow_input_desktop() override {
    return read([](SinkScript& s) {
      ++s.follow_calls;
      if (s.on_read) s.on_read(s);
      if (s.follow_moves.empty()) return false;
      bool moved = s.follow_moves.front();
      s.follow_moves.pop_front();
      return moved;
    });
  }
  bool follows_input_desktop() const override {
    return read([](SinkScript& s) { return s.follows; });
  }
  std::optional<std::string> input_desktop_name() const override {
    return read([](SinkScript& s) { return s.desktop; });
  }
  bool lock_screen_in_front() override {
    return read([](SinkScript& s) { return s.lock_screen; });
  }
  bool sign_in_box_in_front() override {
    return read([](SinkScript& s) { return s.sign_in_box; });
  }
  std::optional<CursorPoint> cursor_position() override {
    return read([](SinkScript& s) { return s.cursor; });
  }
  bool foreground_is_elevated() override {
    return read([](SinkScript& s) { return s.elevated; });
  }
  PanelState brightness_state() const override {
    return read([](SinkScript& s) { return s.brightness; });
  }

 private:
  void wait_while_stalled(std::unique_lock<std::mutex>& lock) {
    if (!s_->stall_sends) return;
    ++s_->stalled;
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return !s_->stall_sends; });
  }
  void record(SinkScript::Call call, std::span<const input::InputStep> steps) {
    s_->batches.push_back({call, input::Steps(steps.begin(), steps.end())});
  }
  std::expected<std::size_t, std::string> answer_send(SinkScript::Call call, std::span<const input::InputStep> steps) {
    std::unique_lock lock(s_->mu);
    wait_while_stalled(lock);
    if (std::exchange(s_->throw_on_send, false)) throw std::runtime_error("the sink broke");
    std::expected<std::size_t, std::string> answer = steps.size();
    if (!s_->send_answers.empty()) {
      answer = std::move(s_->send_answers.front());
      s_->send_answers.pop_front();
      if (answer) answer = std::min(*answer, steps.size());
    }
    // What a partial send took is what the PC got.
    std::size_t taken = answer ? *answer : 0;
    record(call, steps.first(taken));
    lock.unlock();
    s_->changed.notify_all();
    return answer;
  }

  std::shared_ptr<SinkScript> s_;
};

inline InputSinkOpener scripted_sink_opener(std::shared_ptr<SinkScript> script) {
  return [script](LogSink) -> Result<std::unique_ptr<InputSink>> { return std::make_unique<ScriptedSink>(script); };
}

}  // namespace hoplark::host::host_testing
