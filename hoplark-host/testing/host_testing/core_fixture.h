// What the core's tests share: a phone book over a temporary folder with the
// stores' fake sealer, a log that keeps its lines, and the in-memory link.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/random.h"
#include "host_testing/fake_link.h"
#include "host_testing/store_fakes.h"
#include "host_testing/test_engine.h"
#include "service_core/service_core.h"
#include "state/state.h"

namespace hoplark::host::host_testing {

// Keeps every line; tests look for lines, wait for them and check that no
// secret leaked.
class CoreLog {
 public:
  LogSink sink() {
    return LogSink::forwarding([this](std::string_view t) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(t);
      cv_.notify_all();
    });
  }
  // Waits until `n` lines contain `part`; false when the limit passed first.
  bool wait_for(std::string_view part, int n = 1, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_locked(part) >= n; });
  }
  // Waits until a line contains every one of `parts`.
  bool wait_for_all(std::initializer_list<std::string_view> parts,
                    std::chrono::seconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
        return std::all_of(parts.begin(), parts.end(), [&](std::string_view p) { return l.find(p) != l.npos; });
      });
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view line) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }
  int count_containing(std::string_view part) const {
    std::lock_guard lock(mu_);
    return count_locked(part);
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  int count_locked(std::string_view part) const {
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A gate that calls on other threads wait at while it is closed; the test
// waits until a call has arrived there and opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
    arrived_ = 0;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once a call has arrived since the gate was closed.
  bool wait_arrived(std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return arrived_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = true;
};

inline std::shared_ptr<PhoneBook> make_phone_book(const std::filesystem::path& folder, LogSink log) {
  return std::make_shared<PhoneBook>(Records(folder, std::make_shared<FakeSealer>()), std::move(log), BookOwner::App);
}

}  // namespace hoplark::host::host_testing
