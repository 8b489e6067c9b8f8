// What the core's tests share: a phone book over a temporary folder with the
// stores' fake sealer, a log that keeps its lines, and the in-memory link.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bytes.h"
#include "testing/fake_link.h"
#include "random.h"
#include "service_core/service_core.h"
#include "state/state.h"
#include "testing/store_fakes.h"
#include "testing/test_engine.h"

namespace hoplark::host::testing {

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

inline std::shared_ptr<PhoneBook> make_phone_book(const std::filesystem::path& folder, LogSink log) {
  return std::make_shared<PhoneBook>(Records(folder, std::make_shared<FakeSealer>()), std::move(log), BookOwner::App);
}

}  // namespace hoplark::host::testing
