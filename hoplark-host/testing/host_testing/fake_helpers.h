// Helper processes in the test's own process: a starter that hands out
// scripted helpers, each recording the lines the service sends it and
// letting the test write frames into its pipe, end it or let it die.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "process_engine/helper_process.h"
#include "wire/frame.h"
#include "wire/helper.h"

namespace hoplark::host::host_testing {

// The state of one fake helper, shared by its HelperProcess, its pipe reader
// and the test.
class FakeHelper {
 public:
  FakeHelper(std::uint32_t pid, std::uint32_t session) : pid_(pid), session_(session) {}

  std::uint32_t pid() const { return pid_; }
  std::uint32_t session() const { return session_; }

  // The helper writes a frame to the service.
  void write(const wire::FromHelper& message) {
    // A write after end or stop is dropped without a sign. Each message becomes one chunk of the
    // pipe, which read may hand out in pieces.
    std::lock_guard lock(mu_);
    if (!pipe_open_) return;
    pipe_.push_back(message.encode());
    cv_.notify_all();
  }
  void picture(std::uint8_t tag, bool key) {
    // A zeroed video header: the tag in byte 0 lets a test tell frames apart, and byte 15 carries
    // the key flag.
    wire::Bytes payload(wire::VideoHeader::kSize, 0);
    payload[0] = tag;
    payload[15] = key ? static_cast<std::uint8_t>(wire::VideoHeader::kFlagKey) : 0;
    write({wire::FromHelper::Video{std::move(payload), key}});
  }
  // The process ends: a clean end says gone first and exits with 0.
  void end(bool say_gone, std::uint32_t code) {
    // Gone has to be written before the pipe closes below, since write drops anything that comes
    // after the close.
    if (say_gone) write({wire::FromHelper::Gone{}});
    std::lock_guard lock(mu_);
    exit_code_ = code;
    pipe_open_ = false;
    cv_.notify_all();
  }

  // What the service sent, in order.
  std::vector<wire::ToHelper> received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  bool wait_received(const std::function<bool(const std::vector<wire::ToHelper>&)>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // The predicate runs under the lock each time send, write, end or stop wakes the waiters; the
    // result is false when the limit passes first.
    return cv_.wait_for(lock, limit, [&] { return pred(received_); });
  }
  template <class T>
  std::size_t count_received() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& m : received_) n += std::holds_alternative<T>(m.value) ? 1 : 0;
    return n;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    // Set only by stop, that is by the process's stop or destructor, never by end.
    return stopped_;
  }
  void fail_writes() {
    std::lock_guard lock(mu_);
    // From now on send refuses, and the process reports a broken pipe to the service.
    writes_fail_ = true;
  }

  // For the HelperProcess and its reader.
  bool send(const wire::ToHelper& msg) {
    std::lock_guard lock(mu_);
    // A message is recorded only when it is accepted.
    if (writes_fail_ || !pipe_open_) return false;
    received_.push_back(msg);
    cv_.notify_all();
    return true;
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // An exit code already set by end is kept; otherwise a stopped helper exits with 1.
    if (!exit_code_) exit_code_ = 1;
    pipe_open_ = false;
    cv_.notify_all();
  }
  std::optional<std::uint32_t> exit_code() {
    std::lock_guard lock(mu_);
    return exit_code_;
  }
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(mu_);
    // Blocks until there is a chunk or the pipe is closed. Chunks written before the close are
    // still read, and 0 (end of stream) comes only once they are drained.
    cv_.wait(lock, [&] { return !pipe_.empty() || !pipe_open_; });
    if (pipe_.empty()) return 0;
    auto& front = pipe_.front();
    std::size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.begin(), n, buffer.begin());
    // A chunk larger than the buffer is split over reads: a 100-byte chunk read with a 64-byte
    // buffer gives 64 bytes, then 36.
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) pipe_.pop_front();
    return n;
  }

 private:
  std::uint32_t pid_;
  std::uint32_t session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<wire::Bytes> pipe_;
  std::vector<wire::ToHelper> received_;
  std::optional<std::uint32_t> exit_code_;
  bool pipe_open_ = true;
  bool stopped_ = false;
  bool writes_fail_ = false;
};

class FakeHelperProcess : public HelperProcess {
 public:
  explicit FakeHelperProcess(std::shared_ptr<FakeHelper> h) : h_(std::move(h)) {}
  // Dropping the process stops its helper, as a real stop would.
  ~FakeHelperProcess() override { h_->stop(); }
  IoResult<void> send(const wire::ToHelper& msg) override {
    if (h_->send(msg)) return {};
    return std::unexpected(IoError::with_message(IoErrorKind::BrokenPipe, "the fake helper's pipe is closed"));
  }
  std::unique_ptr<ByteReader> take_reader() override {
    // Only the first caller gets a reader; every later call gets null.
    if (taken_) return nullptr;
    taken_ = true;
    struct Reader : ByteReader {
      std::shared_ptr<FakeHelper> h;
      IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override { return h->read(buffer); }
    };
    auto r = std::make_unique<Reader>();
    r->h = h_;
    return r;
  }
  // The grace time is ignored: the helper stops at once.
  void stop(std::chrono::nanoseconds) override { h_->stop(); }
  bool has_exited() override { return h_->exit_code().has_value(); }
  std::uint32_t pid() const override { return h_->pid(); }
  std::optional<std::uint32_t> exit_code() override { return h_->exit_code(); }

 private:
  std::shared_ptr<FakeHelper> h_;
  bool taken_ = false;
};

// Hands out fake helpers (pids 1001, 1002, ...) or the errors a test queues;
// a closed gate holds each start until the test opens it.
class FakeHelpers {
 public:
  HelperStarter starter() {
    // The lambda keeps `this`, so the FakeHelpers has to outlive every starter it hands out. Each
    // start is counted before it waits at the gate, so wait_start_arrived sees starts that are
    // held.
    return [this](std::uint32_t session) -> std::expected<std::unique_ptr<HelperProcess>, std::string> {
      std::unique_lock lock(mu_);
      ++arrived_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      // A queued error is returned before a helper is made and takes no pid: after fail_next, two
      // starts give the error and then pid 1001.
      if (!errors_.empty()) {
        auto e = errors_.front();
        errors_.pop_front();
        return std::unexpected(e);
      }
      auto h = std::make_shared<FakeHelper>(1001 + static_cast<std::uint32_t>(helpers_.size()), session);
      helpers_.push_back(h);
      cv_.notify_all();
      return std::make_unique<FakeHelperProcess>(h);
    };
  }
  void fail_next(std::string error) {
    std::lock_guard lock(mu_);
    errors_.push_back(std::move(error));
  }
  void hold_starts() {
    std::lock_guard lock(mu_);
    // Only starts that reach the gate after this are held; a start already past it goes on.
    open_ = false;
  }
  void release_starts() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_start_arrived(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
  }
  // The n-th helper (from 1) once it was made.
  std::shared_ptr<FakeHelper> helper(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // Returns null when fewer than n helpers were made within the limit.
    if (!cv_.wait_for(lock, limit, [&] { return helpers_.size() >= n; })) return nullptr;
    return helpers_[n - 1];
  }
  std::size_t made() {
    std::lock_guard lock(mu_);
    return helpers_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> errors_;
  std::vector<std::shared_ptr<FakeHelper>> helpers_;
  std::size_t arrived_ = 0;
  bool open_ = true;
};

}  // namespace hoplark::host::host_testing
