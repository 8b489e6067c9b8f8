// Test doubles for the stores: a file layer over the real one that fails on
// demand with Windows codes, a sealer whose failures are scripted, a sleep
// hook and a log that record what they were given; the temporary folder is
// the base library's.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/log.h"
#include "base/random.h"
#include "files/file_layer.h"
#include "state/records.h"

#include "base_testing/files.h"
#include "base_testing/temp_dir.h"
#include "files/folders.h"

namespace hoplark::host {
// Readable access rules in test messages.
inline void PrintTo(const AccessEntry& e, std::ostream* os) {
  *os << "(" << e.account << ", " << hex_code(e.mask) << ", " << int(e.flags) << ")";
}
}  // namespace hoplark::host

namespace hoplark::host::host_testing {

namespace fs = std::filesystem;

using hoplark::base_testing::read_file;
using hoplark::base_testing::TempDir;
using hoplark::base_testing::write_file;

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

enum class Op { Read, Create, Write, Flush, Close, Move, Remove, Attributes, CreateFolders };

// The real file layer, with failures injected per operation: each call of an
// operation takes the next code from its queue and fails with it.
class FaultyFiles final : public FileLayer {
 public:
  explicit FaultyFiles(std::shared_ptr<const FileLayer> inner = system_files()) : inner_(std::move(inner)) {}

  void fail(Op op, std::vector<std::uint32_t> codes) {
    std::lock_guard lock(mutex_);
    auto& q = queue_[op];
    q.insert(q.end(), codes.begin(), codes.end());
  }
  // Every call fails, or only those on the file named `only` when given.
  void fail_always(Op op, std::uint32_t code, std::string only = {}) {
    std::lock_guard lock(mutex_);
    always_[op] = {code, std::move(only)};
  }
  void stop_failing(Op op) {
    std::lock_guard lock(mutex_);
    always_.erase(op);
    queue_.erase(op);
  }
  int count(Op op) const {
    std::lock_guard lock(mutex_);
    return count_[op];
  }
  int total_calls() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto& [op, c] : count_) n += c;
    return n;
  }
  // Destinations of successful moves, in order.
  std::vector<fs::path> moved_to() const {
    std::lock_guard lock(mutex_);
    return moved_to_;
  }

  IoResult<std::string> read_all(const fs::path& path) const override {
    if (auto e = injected(Op::Read, path)) return std::unexpected(*e);
    return inner_->read_all(path);
  }

  IoResult<std::unique_ptr<FileWriter>> create(const fs::path& path, CreateMode mode) const override {
    if (auto e = injected(Op::Create, path)) return std::unexpected(*e);
    auto w = inner_->create(path, mode);
    if (!w) return w;
    return std::unique_ptr<FileWriter>(std::make_unique<Writer>(this, std::move(*w)));
  }

  IoResult<void> move(const fs::path& from, const fs::path& to, MoveMode mode) const override {
    if (auto e = injected(Op::Move, from)) return std::unexpected(*e);
    auto r = inner_->move(from, to, mode);
    if (r) {
      std::lock_guard lock(mutex_);
      moved_to_.push_back(to);
    }
    return r;
  }

  IoResult<void> remove_file(const fs::path& path) const override {
    if (auto e = injected(Op::Remove, path)) return std::unexpected(*e);
    return inner_->remove_file(path);
  }

  IoResult<void> read_attributes(const fs::path& path) const override {
    if (auto e = injected(Op::Attributes, path)) return std::unexpected(*e);
    return inner_->read_attributes(path);
  }

  IoResult<void> create_folders(const fs::path& path) const override {
    if (auto e = injected(Op::CreateFolders, path)) return std::unexpected(*e);
    return inner_->create_folders(path);
  }

 private:
  class Writer final : public FileWriter {
   public:
    Writer(const FaultyFiles* files, std::unique_ptr<FileWriter> inner) : files_(files), inner_(std::move(inner)) {}
    IoResult<void> write_all(std::string_view bytes) override {
      if (auto e = files_->injected(Op::Write)) return std::unexpected(*e);
      return inner_->write_all(bytes);
    }
    IoResult<void> flush() override {
      if (auto e = files_->injected(Op::Flush)) return std::unexpected(*e);
      return inner_->flush();
    }
    IoResult<void> close() override {
      if (auto e = files_->injected(Op::Close)) {
        (void)inner_->close();
        return std::unexpected(*e);
      }
      return inner_->close();
    }

   private:
    const FaultyFiles* files_;
    std::unique_ptr<FileWriter> inner_;
  };

  std::optional<IoError> injected(Op op, const fs::path& path = {}) const {
    std::lock_guard lock(mutex_);
    ++count_[op];
    if (auto it = always_.find(op); it != always_.end()) {
      if (it->second.second.empty() || path.filename() == it->second.second)
        return IoError::from_windows(it->second.first);
    }
    auto& q = queue_[op];
    if (q.empty()) return std::nullopt;
    auto code = q.front();
    q.pop_front();
    return IoError::from_windows(code);
  }

  std::shared_ptr<const FileLayer> inner_;
  mutable std::mutex mutex_;
  mutable std::map<Op, std::deque<std::uint32_t>> queue_;
  mutable std::map<Op, std::pair<std::uint32_t, std::string>> always_;
  mutable std::map<Op, int> count_;
  mutable std::vector<fs::path> moved_to_;
};

// Seals by prefixing a tag of its "account"; opening someone else's blob fails
// with a code. Scripted codes make the next opens or seals fail first.
class FakeSealer final : public Sealer {
 public:
  explicit FakeSealer(std::string account = "me") : account_(std::move(account)) {}

  void fail_opens(std::vector<std::uint32_t> codes) {
    std::lock_guard lock(mutex_);
    open_failures_.insert(open_failures_.end(), codes.begin(), codes.end());
  }
  void fail_seals(std::vector<std::uint32_t> codes) {
    std::lock_guard lock(mutex_);
    seal_failures_.insert(seal_failures_.end(), codes.begin(), codes.end());
  }
  void garble_opens(bool on) { garble_ = on; }
  int opens() const { return opens_; }

  std::expected<std::string, std::uint32_t> seal(std::string_view bytes) const override {
    std::lock_guard lock(mutex_);
    if (!seal_failures_.empty()) {
      auto c = seal_failures_.front();
      seal_failures_.pop_front();
      return std::unexpected(c);
    }
    return "sealed for " + account_ + ":" + std::string(bytes);
  }

  std::expected<std::string, std::uint32_t> open(std::string_view sealed) const override {
    std::lock_guard lock(mutex_);
    ++opens_;
    if (!open_failures_.empty()) {
      auto c = open_failures_.front();
      open_failures_.pop_front();
      return std::unexpected(c);
    }
    auto prefix = "sealed for " + account_ + ":";
    if (!sealed.starts_with(prefix)) return std::unexpected(0x8007000Du);
    auto plain = std::string(sealed.substr(prefix.size()));
    if (garble_) plain += "?";
    return plain;
  }

 private:
  std::string account_;
  mutable std::mutex mutex_;
  mutable std::deque<std::uint32_t> open_failures_;
  mutable std::deque<std::uint32_t> seal_failures_;
  bool garble_ = false;
  mutable int opens_ = 0;
};

// A sleep hook that only records what it was asked to wait.
struct SleepLog {
  std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits =
      std::make_shared<std::vector<std::chrono::nanoseconds>>();
  SleepHook hook() const {
    auto w = waits;
    return [w](std::chrono::nanoseconds d) { w->push_back(d); };
  }
  // The same as a wait between start-up attempts that is never stopped.
  std::function<bool(std::chrono::nanoseconds)> retry_wait() const {
    auto w = waits;
    return [w](std::chrono::nanoseconds d) {
      w->push_back(d);
      return true;
    };
  }
};

// A log sink that keeps every line.
struct LogLines {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogSink sink() const {
    auto m = mutex;
    auto l = lines;
    return LogSink::forwarding([m, l](std::string_view text) {
      std::lock_guard lock(*m);
      l->emplace_back(text);
    });
  }
  std::vector<std::string> take() const {
    std::lock_guard lock(*mutex);
    return std::exchange(*lines, {});
  }
};

inline std::vector<std::chrono::nanoseconds> waits_ms(std::initializer_list<int> ms) {
  std::vector<std::chrono::nanoseconds> out;
  for (int m : ms) out.push_back(std::chrono::milliseconds(m));
  return out;
}

}  // namespace hoplark::host::host_testing
