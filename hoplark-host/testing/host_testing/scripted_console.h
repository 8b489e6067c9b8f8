// A console whose session and user a test sets: the query a ConsoleWatch
// reads, with a count of how often it was read.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "process_engine/console_watch.h"

namespace hoplark::host::host_testing {

class ScriptedConsole {
 public:
  explicit ScriptedConsole(ConsoleSession first) : value_(std::move(first)) {}

  void set(ConsoleSession value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  ConsoleSession read() {
    ++reads_;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = std::exchange(on_read_, nullptr);
    }
    // Runs while the reader waits for its value, as a slow console query
    // would let other things happen meanwhile.
    if (hook) hook();
    std::lock_guard lock(mu_);
    return value_;
  }
  // `hook` runs once, inside the next read.
  void on_next_read(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    on_read_ = std::move(hook);
  }
  int reads() const { return reads_; }
  // A query that reads this console for as long as the query lives.
  static ConsoleQuery query(std::shared_ptr<ScriptedConsole> console) {
    return [console] { return console->read(); };
  }

 private:
  std::mutex mu_;
  ConsoleSession value_;
  std::function<void()> on_read_;
  std::atomic<int> reads_{0};
};

inline ConsoleSession signed_in(std::string sid, std::uint32_t session) {
  return {ConsoleUser::signed_in(std::move(sid)), session, 0};
}
inline ConsoleSession sign_in_screen(std::uint32_t session) {
  return {ConsoleUser::nobody(), session, 0};
}

}  // namespace hoplark::host::host_testing
