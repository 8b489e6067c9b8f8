/*
 * Keeps a QUIC endpoint attached to one relay. run loops: it connects to the fastest relay,
 * forwards received datagrams to the endpoint, clears state when the session ends, and waits with
 * exponential backoff before trying again. Outgoing packets reach queue through the endpoint's
 * relay callback. queue buffers them in a bounded outbox and starts at most one drain coroutine on
 * the strand. mu_ guards client_, current_, outbox_, draining_ and stopped_, which queue callers
 * and strand coroutines share. stop sets stopped_, then closes the client and cancels both timers
 * on the strand so sleeping loops wake and exit.
 */
#include "link/relay_link.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime.h"

namespace hoplark::host {

RelayLink::RelayLink(asio::any_io_executor strand, QuicEndpoint endpoint, HostKey key, RelayLinkOptions options)
    : strand_(strand),
      endpoint_(std::move(endpoint)),
      key_(key),
      options_(std::move(options)),
      wake_(strand),
      refresh_(strand) {}

RelayLink::~RelayLink() = default;

std::shared_ptr<RelayLink> RelayLink::start(asio::any_io_executor ex, QuicEndpoint endpoint, HostKey key,
                                            RelayLinkOptions options) {
  auto strand = asio::make_strand(ex);
  std::shared_ptr<RelayLink> link(new RelayLink(strand, std::move(endpoint), key, std::move(options)));
  std::weak_ptr<RelayLink> weak = link;
  // The first callback is installed with a null url before any client exists, so queue drops
  // packets until run sets client_. The weak_ptr keeps the endpoint from holding the link alive.
  link->endpoint_.set_relay(
      [weak](const EndpointId& peer, std::span<const std::uint8_t> packet) {
        if (auto l = weak.lock()) l->queue(peer, packet);
      },
      nullptr);
  asio::co_spawn(strand, link->run(), asio::detached);
  // refresh_loop only calls on_connected, so it is started only when that callback is set.
  if (link->options_.on_connected) asio::co_spawn(strand, link->refresh_loop(), asio::detached);
  return link;
}

void RelayLink::stop() {
  std::shared_ptr<RelayClient> client;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    client = client_;
  }
  // Capturing shared_from_this keeps the link alive until the posted work runs.
  asio::post(strand_, [self = shared_from_this(), client] {
    if (client) client->close();
    self->wake_.cancel();
    self->refresh_.cancel();
  });
}

std::shared_ptr<const Url> RelayLink::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void RelayLink::queue(const EndpointId& peer, std::span<const std::uint8_t> packet) {
  std::shared_ptr<RelayClient> client;
  {
    std::lock_guard lock(mu_);
    // Packets are dropped silently when there is no client, after stop, or once the outbox holds
    // kRelayOutboxPackets.
    if (!client_ || stopped_ || outbox_.size() >= kRelayOutboxPackets) return;
    outbox_.emplace_back(peer, std::vector<std::uint8_t>(packet.begin(), packet.end()));
    // draining_ limits drain to one coroutine at a time; a drain that is already running picks up
    // this packet.
    if (draining_) return;
    draining_ = true;
    client = client_;
  }
  asio::co_spawn(strand_, drain(client), asio::detached);
}

asio::awaitable<void> RelayLink::drain(std::shared_ptr<RelayClient> client) {
  auto self = shared_from_this();
  for (;;) {
    std::pair<EndpointId, std::vector<std::uint8_t>> next;
    {
      std::lock_guard lock(mu_);
      // A drain bound to an earlier client stops here instead of sending on a session run has
      // already dropped.
      if (outbox_.empty() || client_ != client) {
        draining_ = false;
        co_return;
      }
      next = std::move(outbox_.front());
      outbox_.pop_front();
    }
    // A failed send discards every queued packet and clears draining_, so the next queue call
    // starts a fresh drain.
    if (!co_await client->send(next.first, next.second)) {
      std::lock_guard lock(mu_);
      outbox_.clear();
      draining_ = false;
      co_return;
    }
  }
}

// Connects to every relay, keeps the one that answered first with a proven
// connection (the lower latency) and lets the others go.
asio::awaitable<std::shared_ptr<RelayClient>> RelayLink::connect_best() {
  std::shared_ptr<RelayClient> best;
  // Starting at max makes the first successful connect win. With times of 40, 25 and 60 ms, the
  // second client replaces and closes the first, and the third is closed at once. If no relay
  // connects, best stays null.
  auto best_time = std::chrono::steady_clock::duration::max();
  for (const auto& target : options_.relays) {
    auto started = std::chrono::steady_clock::now();
    auto c = co_await RelayClient::connect(target, key_);
    auto took = std::chrono::steady_clock::now() - started;
    if (!c) continue;
    if (took < best_time) {
      if (best) best->close();
      best = *c;
      best_time = took;
    } else {
      (*c)->close();
    }
  }
  co_return best;
}

asio::awaitable<void> RelayLink::refresh_loop() {
  auto self = shared_from_this();
  for (;;) {
    refresh_.expires_after(options_.refresh);
    (void)co_await refresh_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::shared_ptr<const Url> url;
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      url = current_;
    }
    if (url) options_.on_connected(url);
  }
}

asio::awaitable<void> RelayLink::run() {
  auto self = shared_from_this();
  auto backoff = options_.first_backoff;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
    }
    auto client = co_await connect_best();
    if (client) {
      backoff = options_.first_backoff;
      auto url = std::make_shared<const Url>(client->url());
      {
        std::lock_guard lock(mu_);
        if (stopped_) {
          client->close();
          co_return;
        }
        client_ = client;
        current_ = url;
      }
      // The callback is reinstalled together with the new url.
      endpoint_.set_relay(
          [weak = weak_from_this()](const EndpointId& peer, std::span<const std::uint8_t> packet) {
            if (auto l = weak.lock()) l->queue(peer, packet);
          },
          url);
      if (options_.on_connected) options_.on_connected(url);
      bool replaced = false;
      for (;;) {
        auto f = co_await client->next();
        if (!f) break;
        if (auto* r = std::get_if<RelayReceive>(&*f)) {
          endpoint_.relay_received(r->peer, r->datagram);
        } else if (std::holds_alternative<RelayReplaced>(*f)) {
          // Another process proved the same key: it keeps the relay, and
          // this one tries again only after the longest pause.
          replaced = true;
        }
      }
      client->close();
      {
        std::lock_guard lock(mu_);
        client_.reset();
        current_.reset();
        outbox_.clear();
      }
      // Being replaced forces the longest wait before the next attempt.
      if (replaced) backoff = options_.max_backoff;
    }
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
    }
    wake_.expires_after(backoff);
    (void)co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // The doubling happens after the wait. With first_backoff 1s, the waits are 1s, 2s, 4s and so
    // on, capped at max_backoff.
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
}

}  // namespace hoplark::host
