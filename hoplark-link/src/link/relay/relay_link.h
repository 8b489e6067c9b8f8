// The endpoint's relay side: keeps one proven connection to the relay with
// the lower latency, reconnects with backoff when it drops, carries the
// endpoint's packets for relayed peers over it and hands those that arrive
// to the endpoint.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/address.hpp>
#include <asio/steady_timer.hpp>

#include "base/clock.h"
#include "link/identity/host_key.h"
#include "link/quic/quic.h"
#include "link/relay/relay_client.h"

namespace hoplark::link {

struct RelayLinkOptions {
  std::vector<RelayTarget> relays;
  std::chrono::milliseconds first_backoff{250};
  std::chrono::milliseconds max_backoff{30'000};
  // Called on the link's strand each time a relay connection is proven, and
  // again every `refresh` while it holds.
  std::function<void(std::shared_ptr<const Url>)> on_connected;
  std::chrono::milliseconds refresh{300'000};
  // Called on the link's strand with the address each proven connection
  // reached its relay at.
  std::function<void(const asio::ip::address&)> on_reached;
  // The relay is pinged this often; one not heard from (a pong, a datagram,
  // anything) for `silence_limit` is taken for gone, as a NAT that dropped
  // the TCP mapping or a relay that hangs would otherwise leave the host
  // "connected" and unreachable for ever.
  std::chrono::milliseconds ping_interval{15'000};
  std::chrono::milliseconds silence_limit{45'000};
  // What the silence is measured on (the link's clock); the pings keep to
  // the steady clock of the loop's Asio timer (watch_silence).
  std::shared_ptr<const Clock> clock = system_clock();
};

// Packets for the relay wait here up to this many bytes; past it the
// endpoint holds its packets back until the writer has taken the queue, so a
// fast sender is slowed instead of losing packets (which QUIC would take for
// congestion) or queueing them for long.
inline constexpr std::size_t kRelayOutboxBytes = 128 * 1024;
// Packets queued in one pass of the endpoint start the writer once this many
// bytes wait, before the pass is over.
inline constexpr std::size_t kRelayEarlyWrite = 16 * 1024;

class RelayLink : public std::enable_shared_from_this<RelayLink> {
 public:
  static std::shared_ptr<RelayLink> start(asio::any_io_executor ex, QuicEndpoint endpoint, HostKey key,
                                          RelayLinkOptions options);
  ~RelayLink();
  // Ends the relay connection and the reconnecting; idempotent.
  void stop();
  // The relay in use, if a connection is up.
  std::shared_ptr<const Url> current() const;

 private:
  RelayLink(asio::any_io_executor strand, QuicEndpoint endpoint, HostKey key, RelayLinkOptions options);
  asio::awaitable<void> run();
  asio::awaitable<void> refresh_loop();
  asio::awaitable<std::shared_ptr<RelayClient>> connect_best();
  asio::awaitable<void> drain();
  asio::awaitable<void> watch_silence(std::shared_ptr<RelayClient> client);
  bool queue(const EndpointId& peer, std::span<const std::uint8_t> packet);
  bool queue_locked(const EndpointId& peer, std::span<const std::uint8_t> packet);
  // The endpoint's pass is over: the writer takes what it queued.
  void flush();
  void set_relay(std::shared_ptr<const Url> url);

  asio::any_io_executor strand_;
  QuicEndpoint endpoint_;
  HostKey key_;
  RelayLinkOptions options_;
  asio::steady_timer wake_;
  asio::steady_timer refresh_;
  asio::steady_timer ping_;

  mutable std::mutex mu_;
  bool stopped_ = false;
  bool draining_ = false;
  // A packet was refused for want of room: the endpoint waits to hear of it.
  bool refused_ = false;
  std::shared_ptr<RelayClient> client_;
  std::shared_ptr<const Url> current_;
  // Packets waiting for the writer, already framed for the relay; the
  // writer takes them all at once. Frames are masked with keys of the
  // link's own generator, which the lock guards.
  std::vector<std::uint8_t> outbox_;
  std::size_t outbox_bytes_ = 0;
  std::mt19937 mask_rng_;
};

}  // namespace hoplark::link
