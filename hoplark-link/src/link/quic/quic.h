// The QUIC endpoint: UDP sockets on the runtime, connections routed by
// connection id, TLS 1.3 where both sides prove a raw Ed25519 public key.
// Everything that touches ngtcp2 or GnuTLS lives behind this interface.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/bytes.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "link/address/address.h"
#include "link/address/reach.h"
#include "link/identity/host_key.h"
#include "link/quic/quic_settings.h"

namespace hoplark::link {

// The protocol name of the relays' address-discovery service: a QUIC service
// without streams that tells each client, in a DATAGRAM frame, the address
// its packets come from.
inline constexpr std::string_view kDiscoveryAlpn = "hoplark-discover/1";

// Where packets for relayed peers go. Called under the endpoint's lock: it
// must only queue the packet. False when the relay has no room for it now:
// the connection holds the packet back until `relay_writable`.
using RelaySender = std::function<bool(const EndpointId& peer, std::span<const std::uint8_t> packet)>;

// Called once the endpoint's lock is released after packets went to the
// relay sender: the packets of one pass over the connections (a whole
// flight) are queued by then, so they can leave together.
using RelayFlush = std::function<void()>;

// A packet that came through the relay, and the peer it came from.
struct RelayedPacket {
  EndpointId peer{};
  std::vector<std::uint8_t> bytes;
};

// A copy of a connection's selected network path.
struct PathSnapshot {
  TransportAddress address;
  std::uint64_t rtt_ms = 0;
  bool relayed = false;
};

// Where an address-discovery service saw this endpoint's packets come from.
struct Observation {
  asio::ip::udp::endpoint service;
  asio::ip::udp::endpoint seen;
  friend bool operator==(const Observation&, const Observation&) = default;
};

// Counters that show what the endpoint holds.
struct QuicStats {
  std::size_t connections = 0;  // connection states held, any phase
  std::size_t handshaking = 0;  // of those, accepted but not yet complete
  std::size_t routes = 0;       // connection ids routed
  std::size_t streams = 0;      // stream states held by those connections
  std::size_t buffered = 0;     // stream bytes held for sending or reading
  std::uint64_t datagrams_in = 0;
  std::uint64_t dropped = 0;  // datagrams that matched nothing usable
  // The most handshaking at once since the endpoint was bound: the limit on
  // half-open handshakes shows here whenever it is read, also once the
  // handshakes' own time limit has let them go.
  std::size_t handshaking_peak = 0;
};

namespace detail {
struct EndpointHandle;
struct ConnHandle;
}  // namespace detail

class QuicConnection;

// The sending half of a stream.
class QuicSendStream {
 public:
  QuicSendStream() = default;
  // Takes some of the bytes (at least one, waiting for room), or fails.
  asio::awaitable<Result<std::size_t>> write_some(std::span<const std::uint8_t> bytes);
  // Ends the stream after what was written.
  Result<void> finish();
  // Completes once the peer has received the whole stream or stopped it;
  // fails when the connection is gone first.
  asio::awaitable<Result<void>> received();

 private:
  friend class QuicConnection;
  QuicSendStream(std::shared_ptr<detail::ConnHandle> h, std::int64_t id) : h_(std::move(h)), id_(id) {}
  std::shared_ptr<detail::ConnHandle> h_;
  std::int64_t id_ = -1;
};

// The receiving half of a stream.
class QuicRecvStream {
 public:
  QuicRecvStream() = default;
  // The next bytes in stream order (1..max), or nullopt at the stream's end.
  asio::awaitable<Result<std::optional<WipingBytes>>> read_chunk(std::size_t max);

 private:
  friend class QuicConnection;
  QuicRecvStream(std::shared_ptr<detail::ConnHandle> h, std::int64_t id) : h_(std::move(h)), id_(id) {}
  std::shared_ptr<detail::ConnHandle> h_;
  std::int64_t id_ = -1;
};

struct QuicStream {
  QuicSendStream send;
  QuicRecvStream recv;
};

// One connection. Copies share it; when the last copy (and every stream of
// it) is gone, an open connection is closed with code 0.
class QuicConnection {
 public:
  QuicConnection() = default;
  EndpointId peer_id() const;
  // The next bidirectional stream the peer opened; fails once the connection
  // is gone.
  asio::awaitable<Result<QuicStream>> accept_bi();
  // Opens a bidirectional stream (the peer learns of it with its first bytes).
  asio::awaitable<Result<QuicStream>> open_bi();
  std::optional<QuicCloseReason> close_reason() const;
  // Closes with an application error code and reason bytes; no-op when closed.
  void close(std::uint64_t code, std::span<const std::uint8_t> reason);
  // Completes once the connection has a close reason.
  asio::awaitable<void> closed();
  // The path its packets take; nothing once the connection is closed.
  std::optional<PathSnapshot> path() const;

 private:
  friend class QuicEndpoint;
  friend class QuicConnecting;
  explicit QuicConnection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

// An accepted connection attempt whose handshake is under way.
class QuicConnecting {
 public:
  asio::awaitable<Result<QuicConnection>> handshake();

 private:
  friend class QuicAttempt;
  explicit QuicConnecting(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

// An incoming connection attempt from an address that proved itself.
// Dropping it without accepting refuses the connection.
class QuicAttempt {
 public:
  Result<QuicConnecting> accept();

 private:
  friend class QuicEndpoint;
  explicit QuicAttempt(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

// A bound endpoint. Copies are handles on the same endpoint; dropping the
// last one without close() lets it go at once: its sockets close and its
// connections end without a word to their peers.
class QuicEndpoint {
 public:
  // Binds the IPv4 side (the given address or 0.0.0.0, any port) and the IPv6
  // side (the given address, else [::] when the system has IPv6).
  static Result<QuicEndpoint> bind(asio::any_io_executor ex, QuicSettings settings);

  EndpointId id() const;
  const QuicSettings& settings() const;
  std::vector<asio::ip::udp::endpoint> local_addresses() const;

  // The next incoming attempt, or nullopt once the endpoint is closing.
  asio::awaitable<std::optional<QuicAttempt>> accept();
  // Connects to the endpoint `server` at `address` and waits until the
  // server has confirmed the handshake.
  asio::awaitable<Result<QuicConnection>> connect(asio::ip::udp::endpoint address, EndpointId server);
  // Connects to `server` through the relay path (set_relay first).
  asio::awaitable<Result<QuicConnection>> connect_relayed(EndpointId server);
  // Connects to the address-discovery service at `service` from the
  // endpoint's socket for its family (whatever key the service presents) and
  // waits for the handshake. While the connection lasts, the addresses it
  // is told become candidates of the endpoint's relayed connections.
  asio::awaitable<Result<QuicConnection>> discover(asio::ip::udp::endpoint service);
  // What the services said, one entry per service, in the order first heard.
  std::vector<Observation> observations() const;
  // True when two services saw the same address with different ports: the
  // router in front maps each destination to a port of its own, so no peer
  // can reach us at an observed address.
  bool maps_per_destination() const;
  // A port mapping on the router in front (none once it is gone): relayed
  // connections offer it to their peers beside the observed addresses.
  void set_mapped(std::optional<asio::ip::udp::endpoint> external);
  // The path layer's relay side: packets for relayed peers go to `sender`,
  // and snapshots of relayed paths name `url`. A new relay replaces the old.
  // `flush`, when given, is told after each pass that queued packets.
  void set_relay(RelaySender sender, std::shared_ptr<const Url> url, RelayFlush flush = nullptr);
  // Packets that arrived through the relay together: taken under one lock,
  // and the connections answer once, after the last.
  void relay_received(std::span<const RelayedPacket> packets);
  // The relay has room again: connections that it refused go on sending.
  void relay_writable();

  // Closes every connection, lets them drain, stops the sockets.
  asio::awaitable<void> close();
  // Closes every connection at once (each peer is told) and releases the
  // sockets, for an owner that cannot wait for close().
  void close_now();

  QuicStats stats() const;

 private:
  explicit QuicEndpoint(std::shared_ptr<detail::EndpointHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::EndpointHandle> h_;
};

}  // namespace hoplark::link
