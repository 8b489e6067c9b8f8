// An in-memory link for core tests: connections whose phone side the test
// scripts, so hellos, chunking and timing are exact and need no network.
#pragma once

#include <deque>
#include <mutex>

#include "channel.h"
#include "runtime.h"
#include "service_core/service_core.h"

namespace hoplark::host::testing {

// Pairs a scripted phone side with the host side a core sees: send pushes bytes through a channel
// that read drains, write_all records what the host sends, and a watch holds the close reason; mu_
// guards the other fields.
class FakeConnection final : public CoreConnection {
 public:
  // The sender is kept in an optional so finish and close_now can drop it, and the receiver sits
  // in a shared_ptr so a suspended read keeps it alive.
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
    // Once finish or a close has reset the sender, further sends are dropped.
    if (to_host_) to_host_->send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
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
  // Bytes leave in pieces of at most max: sending "abcdef" then reading with max 4 gives "abcd",
  // and the next read returns "ef" from pending_ without waiting on the channel.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read(std::size_t max) override {
    auto rx = from_phone_;
    // An empty result stands for the end of the stream; once closed, even bytes still left in
    // pending_ are not returned.
    if (closed_rx_->borrow()) co_return std::vector<std::uint8_t>{};
    {
      std::lock_guard lock(mu_);
      if (!pending_.empty()) co_return take_pending(max);
    }
    // mu_ is not held across this wait, so send can take it while the read is suspended.
    auto chunk = co_await rx->recv();
    // A missing chunk, as after finish or a close drops the sender, reads as the end of the
    // stream.
    if (!chunk) co_return std::vector<std::uint8_t>{};
    std::lock_guard lock(mu_);
    pending_.insert(pending_.end(), chunk->begin(), chunk->end());
    co_return take_pending(max);
  }
  // written_ keeps every byte in one string while writes_ keeps one entry per call, so tests can
  // check both the content and its chunking; a failed write records nothing.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    if (fail_writes_ || closed_rx_->borrow()) co_return fail("write failed", Error("the connection is closed"));
    written_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    writes_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return Result<void>{};
  }
  asio::awaitable<void> close(std::string_view reason) override {
    close_now(reason);
    co_return;
  }
  void close_now(std::string_view reason) override {
    {
      // A read waiting on the closed connection sees the end of the stream.
      std::lock_guard lock(mu_);
      to_host_.reset();
    }
    // Only the first reason is kept: a later close finds it set, changes nothing and, by returning
    // false, does not notify watchers again.
    closed_tx_->send_if_modified([&](std::optional<std::string>& r) {
      if (r) return false;
      r = std::string(reason);
      return true;
    });
  }
  std::optional<ConnectionPath> path() const override {
    std::lock_guard lock(mu_);
    return path_;
  }

 private:
  // Moves out the first min(max, size) buffered bytes; with max 0 it returns an empty vector and
  // leaves the buffer as it was.
  std::vector<std::uint8_t> take_pending(std::size_t max) {
    auto n = std::min(max, pending_.size());
    std::vector<std::uint8_t> out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  }

  std::string id_;
  mutable std::mutex mu_;
  std::optional<Sender<std::vector<std::uint8_t>>> to_host_;
  std::shared_ptr<Receiver<std::vector<std::uint8_t>>> from_phone_;
  std::deque<std::uint8_t> pending_;
  std::string written_;
  std::vector<std::string> writes_;
  // Tests can set this to nullopt through set_path to model a connection with no known path.
  std::optional<ConnectionPath> path_ = ConnectionPath{"127.0.0.1:40000", 3, false};
  bool fail_writes_ = false;
  std::optional<WatchSender<std::optional<std::string>>> closed_tx_;
  std::optional<WatchReceiver<std::optional<std::string>>> closed_rx_;
};

// Hands out connections the test queues with connect through a channel; close drops the sender so
// no later connection is queued.
class FakeLink final : public CoreLink {
 public:
  // By default the endpoint id is 64 'a' characters.
  explicit FakeLink(std::string id = std::string(64, 'a')) : id_(std::move(id)) {
    auto [tx, rx] = make_channel<std::shared_ptr<CoreConnection>>();
    tx_.emplace(std::move(tx));
    rx_ = std::make_shared<Receiver<std::shared_ptr<CoreConnection>>>(std::move(rx));
  }
  void connect(std::shared_ptr<CoreConnection> c) {
    std::lock_guard lock(mu_);
    // Connections queued after close are dropped without notice.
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
    // When recv yields nothing, as once close has dropped the sender, the caller gets nullptr
    // instead of a connection.
    co_return c ? *c : nullptr;
  }
  asio::awaitable<void> close() override {
    std::lock_guard lock(mu_);
    // closed_ lets tests check that the core closed the link.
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

}  // namespace hoplark::host::testing
