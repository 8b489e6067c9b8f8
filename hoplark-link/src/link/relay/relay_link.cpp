#include "link/relay/relay_link.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/random.h"
#include "base/runtime.h"
#include "link/relay/relay_frames.h"

namespace hoplark::link {

RelayLink::RelayLink(asio::any_io_executor strand, QuicEndpoint endpoint, HostKey key, RelayLinkOptions options)
    : strand_(strand),
      endpoint_(std::move(endpoint)),
      key_(key),
      options_(std::move(options)),
      wake_(strand),
      refresh_(strand),
      ping_(strand) {
  auto seed = random_bytes<4>();
  mask_rng_.seed(seed ? load_be32(seed->data()) : 0);
}

RelayLink::~RelayLink() = default;

std::shared_ptr<RelayLink> RelayLink::start(asio::any_io_executor ex, QuicEndpoint endpoint, HostKey key,
                                            RelayLinkOptions options) {
  auto strand = asio::make_strand(ex);
  std::shared_ptr<RelayLink> link(new RelayLink(strand, std::move(endpoint), key, std::move(options)));
  link->set_relay(nullptr);
  asio::co_spawn(strand, link->run(), asio::detached);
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
  asio::post(strand_, [self = shared_from_this(), client] {
    if (client) client->close();
    self->wake_.cancel();
    self->refresh_.cancel();
    self->ping_.cancel();
  });
}

void RelayLink::set_relay(std::shared_ptr<const Url> url) {
  std::weak_ptr<RelayLink> weak = weak_from_this();
  endpoint_.set_relay(
      [weak](const EndpointId& peer, std::span<const std::uint8_t> packet) {
        auto l = weak.lock();
        return l ? l->queue(peer, packet) : true;
      },
      std::move(url),
      [weak] {
        if (auto l = weak.lock()) l->flush();
      });
}

std::shared_ptr<const Url> RelayLink::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Called under the endpoint's lock: the packet is framed into the outbox and
// the writer is started by flush(), once the endpoint's pass is over, so that
// a flight leaves in one write instead of one write per packet. A long pass
// (a picture) starts it early, so its first packets are on their way while
// the endpoint makes the rest.
bool RelayLink::queue(const EndpointId& peer, std::span<const std::uint8_t> packet) {
  {
    std::lock_guard lock(mu_);
    if (!queue_locked(peer, packet)) return false;
    if (draining_ || outbox_bytes_ < kRelayEarlyWrite) return true;
    draining_ = true;
  }
  asio::co_spawn(strand_, drain(), asio::detached);
  return true;
}

bool RelayLink::queue_locked(const EndpointId& peer, std::span<const std::uint8_t> packet) {
  // Without a relay connection the packet is lost, as on a network that is down.
  if (!client_ || stopped_) return true;
  // Past what the relay carries the packet is lost, as on a path with a
  // smaller MTU, rather than sent for the relay to drop.
  if (packet.size() > client_->max_datagram()) return true;
  if (outbox_bytes_ >= kRelayOutboxBytes) {
    refused_ = true;
    return false;
  }
  append_relay_datagram(outbox_, false, peer, packet, static_cast<std::uint32_t>(mask_rng_()));
  outbox_bytes_ += packet.size();
  return true;
}

void RelayLink::flush() {
  {
    std::lock_guard lock(mu_);
    if (draining_ || outbox_.empty()) return;
    draining_ = true;
  }
  asio::co_spawn(strand_, drain(), asio::detached);
}

// Writes whatever waits as one batch, as long as packets come; the endpoint
// hears of room as soon as a batch is taken, so it fills the next one while
// this one is written.
asio::awaitable<void> RelayLink::drain() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> frames;
  for (;;) {
    bool wake = false;
    std::shared_ptr<RelayClient> client;
    frames.clear();
    {
      std::lock_guard lock(mu_);
      client = client_;
      if (!outbox_.empty() && client) std::swap(frames, outbox_);
      outbox_.clear();
      outbox_bytes_ = 0;
      if (frames.empty()) draining_ = false;
      wake = std::exchange(refused_, false);
    }
    if (wake) endpoint_.relay_writable();
    if (frames.empty()) co_return;
    if (!co_await client->send_framed(frames)) {
      // The reading side sees the connection end and reconnects.
      client->close();
      {
        std::lock_guard lock(mu_);
        outbox_.clear();
        outbox_bytes_ = 0;
        draining_ = false;
        wake = std::exchange(refused_, false);
      }
      if (wake) endpoint_.relay_writable();
      co_return;
    }
  }
}

namespace {

// One relay's connection attempt, handing its client (or nothing) to the
// waiting side; a client that comes after the choice was made is let go.
asio::awaitable<void> connect_one(RelayTarget target, HostKey key, std::shared_ptr<const Clock> clock,
                                  Sender<std::shared_ptr<RelayClient>> tx) {
  auto c = co_await RelayClient::connect(std::move(target), key, RelayProofFault::None, std::move(clock));
  std::shared_ptr<RelayClient> client = c ? *c : nullptr;
  if (!tx.send(client) && client) client->close();
}

}  // namespace

// Connects to every relay at once and keeps the first with a proven
// connection (the lower latency). A relay that hangs costs no time: the
// others are not waiting behind it.
asio::awaitable<std::shared_ptr<RelayClient>> RelayLink::connect_best() {
  auto [tx, rx] = make_channel<std::shared_ptr<RelayClient>>();
  for (const auto& target : options_.relays)
    asio::co_spawn(strand_, connect_one(target, key_, options_.clock, tx), asio::detached);
  tx.reset();
  for (;;) {
    auto c = co_await rx.recv();
    if (!c) co_return nullptr;
    if (*c) {
      // Clients already handed over but not chosen are closed as they go.
      while (auto later = rx.try_recv()) {
        if (*later) (*later)->close();
      }
      rx.close();
      co_return std::move(*c);
    }
  }
}

// Pings the relay and ends the connection once the relay has been silent
// past the limit; the reading side then sees it end and connects again.
// The silence is measured on the link's clock, which a test may drive. The
// pings' pacing is what the loop sleeps on with an Asio timer, so it stays
// on the steady clock of Asio's timers, which a test's clock could not wake
// (as the relay paces its own pings). A test clock that moves with the
// conversation, as the relay tests' does when the relay answers a ping,
// would otherwise hold each ping back until the conversation moved it,
// while the pings are what moves it when nothing else is said.
asio::awaitable<void> RelayLink::watch_silence(std::shared_ptr<RelayClient> client) {
  auto self = shared_from_this();
  const auto tick =
      std::max(std::chrono::milliseconds(1), std::min(options_.ping_interval, options_.silence_limit / 3));
  auto next_ping = std::chrono::steady_clock::now() + options_.ping_interval;
  for (;;) {
    ping_.expires_after(tick);
    (void)co_await ping_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (client->closed()) co_return;
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
    }
    auto now = std::chrono::steady_clock::now();
    if (client->silent_for() >= options_.silence_limit) {
      client->close();
      co_return;
    }
    if (now >= next_ping) {
      client->ping();
      next_ping = now + options_.ping_interval;
    }
  }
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
      set_relay(url);
      if (options_.on_reached) options_.on_reached(client->remote_address());
      if (options_.on_connected) options_.on_connected(url);
      asio::co_spawn(strand_, watch_silence(client), asio::detached);
      bool replaced = false;
      std::vector<RelayedPacket> arrived;
      for (;;) {
        auto f = co_await client->next();
        if (!f) break;
        if (auto* r = std::get_if<RelayReceive>(&*f)) {
          arrived.push_back({r->peer, std::move(r->datagram)});
        } else if (std::holds_alternative<RelayReplaced>(*f)) {
          // Another process proved the same key: it keeps the relay, and
          // this one tries again only after the longest pause.
          replaced = true;
        }
        // Datagrams that came together are handed over together.
        if (!arrived.empty() && !client->has_buffered_frame()) {
          endpoint_.relay_received(arrived);
          arrived.clear();
        }
      }
      if (!arrived.empty()) endpoint_.relay_received(arrived);
      client->close();
      ping_.cancel();
      bool wake = false;
      {
        std::lock_guard lock(mu_);
        client_.reset();
        current_.reset();
        outbox_.clear();
        outbox_bytes_ = 0;
        wake = std::exchange(refused_, false);
      }
      // Held-back packets go on (and are lost) rather than wait for a relay.
      if (wake) endpoint_.relay_writable();
      if (replaced) backoff = options_.max_backoff;
    }
    {
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
    }
    wake_.expires_after(backoff);
    (void)co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    backoff = std::min(backoff * 2, options_.max_backoff);
  }
}

}  // namespace hoplark::link
