// What the core's tests share: a phone book over a temporary folder with the
// stores' fake sealer, a log that keeps its lines, and the in-memory link.
#pragma once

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

// Keeps every line; tests look for lines and check that no secret leaked.
class CoreLog {
 public:
  LogSink sink() {
    return LogSink::forwarding([this](std::string_view t) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(t);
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
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::shared_ptr<PhoneBook> make_phone_book(const std::filesystem::path& folder, LogSink log) {
  return std::make_shared<PhoneBook>(Records(folder, std::make_shared<FakeSealer>()), std::move(log), BookOwner::App);
}

}  // namespace hoplark::host::testing
