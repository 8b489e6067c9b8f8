// An in-memory link for core tests: connections whose phone side the test
// scripts, so hellos, chunking and timing are exact and need no network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "base/channel.h"
#include "base/runtime.h"
#include "service_core/service_core.h"

namespace hoplark::host::host_testing {

class FakeConnection final : public CoreConnection {
 public:
  explicit FakeConnection(std::string id) : id_(std::move(id)) {
    auto [tx, rx] = make_channel<std::vector<std::uint8_t>>();
    to_host_.emplace(std::move(tx));
    from_phone_ = std::make_shared<Receiver<std::vector<std::uint8_t>>>(std::move(rx));
    auto [ctx, crx] = make_watch<std::optional<std::string>>(std::nullopt);
    closed_tx_.emplace(std::move(ctx));
    closed_rx_.emplace(std::move(crx));
  }

  // The phone's side.
  void send(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (to_host_) to_host_->send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    sent_ += bytes.size();
  }
  // Bytes the host has read so far; all that was sent once it equals sent().
  std::size_t taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  std::size_t sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Waits until pred() holds, checking it again after every read, write and
  // close of this connection; false when the limit passed first.
  bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      auto seen = version_;
      lock.unlock();
      if (pred()) return true;
      lock.lock();
      if (!changed_.wait_until(lock, until, [&] { return version_ != seen; })) return false;
    }
  }
  // From now on an orderly close waits until release_close() or close_now(),
  // as the stream finish of a phone that takes nothing would.
  void hold_close() {
    std::lock_guard lock(mu_);
    close_gate_tx_.send(false);
  }
  void release_close() { close_gate_tx_.send(true); }
  // True once an orderly close has begun (it may still be held).
  bool closing() const {
    std::lock_guard lock(mu_);
    return closing_;
  }
  void finish() {
    std::lock_guard lock(mu_);
    to_host_.reset();
  }
  std::string written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // The close reason, once closed.
  std::optional<std::string> close_reason() const { return closed_rx_->borrow(); }
  WatchReceiver<std::optional<std::string>> closed() const { return *closed_rx_; }
  void set_path(std::optional<ConnectionPath> p) {
    std::lock_guard lock(mu_);
    path_ = std::move(p);
  }
  void fail_writes() {
    std::lock_guard lock(mu_);
    fail_writes_ = true;
  }

  // The host's side.
  std::string remote_id() const override { return id_; }
  asio::awaitable<Result<WipingBytes>> read(std::size_t max) override {
    auto rx = from_phone_;
    if (closed_rx_->borrow()) co_return WipingBytes{};
    {
      std::lock_guard lock(mu_);
      if (!pending_.empty()) co_return take_pending(max);
    }
    auto chunk = co_await rx->recv();
    if (!chunk) co_return WipingBytes{};
    std::lock_guard lock(mu_);
    pending_.insert(pending_.end(), chunk->begin(), chunk->end());
    co_return take_pending(max);
  }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (fail_writes_ || closed_rx_->borrow()) co_return fail("write failed", Error("the connection is closed"));
    written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    writes_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    changed_locked();
    co_return Result<void>{};
  }
  asio::awaitable<void> close(std::string_view reason) override {
    std::string word(reason);
    auto gate = close_gate_rx_;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      changed_locked();
    }
    co_await gate.wait_for([](bool open) { return open; });
    close_now(word);
  }
  void close_now(std::string_view reason) override {
    {
      // A read waiting on the closed connection sees the end of the stream.
      std::lock_guard lock(mu_);
      to_host_.reset();
    }
    closed_tx_->send_if_modified([&](std::optional<std::string>& r) {
      if (r) return false;
      r = std::string(reason);
      return true;
    });
    // With the connection gone, a held stream finish ends too.
    close_gate_tx_.send(true);
    std::lock_guard lock(mu_);
    changed_locked();
  }
  std::optional<ConnectionPath> path() const override {
    std::lock_guard lock(mu_);
    return path_;
  }

 private:
  WipingBytes take_pending(std::size_t max) {
    auto n = std::min(max, pending_.size());
    WipingBytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    taken_ += n;
    changed_locked();
    return out;
  }
  void changed_locked() {
    ++version_;
    changed_.notify_all();
  }

  std::string id_;
  mutable std::mutex mu_;
  std::optional<Sender<std::vector<std::uint8_t>>> to_host_;
  std::shared_ptr<Receiver<std::vector<std::uint8_t>>> from_phone_;
  std::deque<std::uint8_t> pending_;
  std::string written_;
  std::vector<std::string> writes_;
  std::optional<ConnectionPath> path_ = ConnectionPath{"127.0.0.1:40000", 3, false};
  bool fail_writes_ = false;
  std::optional<WatchSender<std::optional<std::string>>> closed_tx_;
  std::optional<WatchReceiver<std::optional<std::string>>> closed_rx_;
  WatchSender<bool> close_gate_tx_ = make_watch<bool>(true).first;
  WatchReceiver<bool> close_gate_rx_ = close_gate_tx_.subscribe();
  std::size_t sent_ = 0;
  std::size_t taken_ = 0;
  bool closing_ = false;
  std::uint64_t version_ = 0;
  mutable std::condition_variable changed_;
};

class FakeLink final : public CoreLink {
 public:
  explicit FakeLink(std::string id = std::string(64, 'a')) : id_(std::move(id)) {
    auto [tx, rx] = make_channel<std::shared_ptr<CoreConnection>>();
    tx_.emplace(std::move(tx));
    rx_ = std::make_shared<Receiver<std::shared_ptr<CoreConnection>>>(std::move(rx));
  }
  void connect(std::shared_ptr<CoreConnection> c) {
    std::lock_guard lock(mu_);
    if (tx_) tx_->send(std::move(c));
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::string endpoint_id_text() const override { return id_; }
  asio::awaitable<std::shared_ptr<CoreConnection>> next_connection() override {
    auto rx = rx_;
    auto c = co_await rx->recv();
    co_return c ? *c : nullptr;
  }
  asio::awaitable<void> close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    tx_.reset();
    co_return;
  }

 private:
  std::string id_;
  mutable std::mutex mu_;
  std::optional<Sender<std::shared_ptr<CoreConnection>>> tx_;
  std::shared_ptr<Receiver<std::shared_ptr<CoreConnection>>> rx_;
  bool closed_ = false;
};

}  // namespace hoplark::host::host_testing
