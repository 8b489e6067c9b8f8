// What the core's tests share: a phone book over a temporary folder with a
// sealer that only marks its bytes, a log that keeps its lines, and a core on
// an in-memory link.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bytes.h"
#include "fake_link.h"
#include "random.h"
#include "service_core.h"
#include "state.h"
#include "test_engine.h"

namespace hoplark::host::testing {

// Seals by prefixing a tag: the core's tests are about the core, not DPAPI.
class TagSealer final : public Sealer {
 public:
  std::expected<std::string, std::uint32_t> seal(std::string_view bytes) const override {
    return "sealed:" + std::string(bytes);
  }
  std::expected<std::string, std::uint32_t> open(std::string_view sealed) const override {
    if (!sealed.starts_with("sealed:")) return std::unexpected(0x8009000Bu);
    return std::string(sealed.substr(7));
  }
};

class TempFolder {
 public:
  TempFolder() {
    auto tag = random_bytes<8>();
    path_ = std::filesystem::temp_directory_path() / ("hoplark-core-" + hex_lower(*tag));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Keeps every line; tests look for lines and check that no secret leaked.
class LogLines {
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
  return std::make_shared<PhoneBook>(Records(folder, std::make_shared<TagSealer>()), std::move(log), BookOwner::App);
}

}  // namespace hoplark::host::testing
