// The link: the host's one QUIC endpoint, keyed by the host key and speaking
// "hoplark/1", and the phone connections it accepts. With relays, it keeps a
// connection to one of them and publishes its address record to all.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/channel.h"
#include "base/clock.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/watch.h"
#include "link/identity/host_key.h"
#include "link/portmap/port_mapper.h"
#include "link/portmap/router_gateway.h"
#include "link/quic/quic.h"
#include "link/relay/address_discovery.h"
#include "link/relay/relay_link.h"

namespace hoplark::link {

// 0: the product's relays; 1: the endpoint's default relays; other: none.
using RelayMode = std::uint8_t;

inline constexpr std::string_view kAlpn = "hoplark/1";
// How long a closing connection's stream may take to reach the phone.
inline constexpr std::chrono::seconds kFinishLimit{3};

// What the link builds its endpoint from besides the key.
struct LinkSettings {
  std::array<std::string, 2> relay_urls{std::string(kProductRelayUrls[0]), std::string(kProductRelayUrls[1])};
  std::uint16_t relay_quic_port = kProductRelayQuicPort;
  // For tests: trust only this PEM file's certificates for the relays (the
  // product trusts the system's anchors).
  std::optional<std::string> relay_trust_file;
  // Ask the home router to map the endpoint's port (with settings that
  // allow it), and how; off for tests that must not reach this machine's
  // own router.
  bool port_mapping = true;
  RouterGatewayOptions gateway;
  // Where the link's own log lines go (port mapping's outcome, each
  // failure once). May be called from the port mapping's thread.
  std::function<void(std::string_view)> log;
  // How often the relay in use is pinged and how long it may stay silent
  // before the link takes it for gone and moves to another (tests shorten them).
  std::chrono::milliseconds relay_ping_interval{15'000};
  std::chrono::milliseconds relay_silence_limit{45'000};
  // What the link keeps time by: how long a relay has been silent on its
  // monotonic time, the stamps of the records it publishes on its wall time
  // (tests drive one of their own).
  std::shared_ptr<const Clock> clock = system_clock();
  // How long a closing phone connection's stream may take to reach the phone
  // (tests set it, so that a busy machine decides neither way for them).
  std::chrono::milliseconds finish_limit{kFinishLimit};
};

// The relays of a settings' relay list as HTTPS targets, trusting the
// system's anchors or only those of `trust_file`.
Result<std::vector<RelayTarget>> relay_targets(const std::vector<RelayServer>& relays,
                                               const std::optional<std::string>& trust_file);

// The endpoint settings for a key and relay mode, or "bad relay url {}".
Result<QuicSettings> endpoint_builder(const HostKey& key, RelayMode mode, const LinkSettings& link = {});

// The two halves of the phone's one stream, each behind its own lock so
// that reading and writing never wait for each other.
struct StreamPair {
  AsyncMutex send_lock;
  QuicSendStream send;
  AsyncMutex recv_lock;
  QuicRecvStream recv;
};

// One accepted phone connection and its one bidirectional stream, which the
// phone opens and the first read or write takes. Shared by reference count;
// the last holder lets the connection go.
class PhoneConnection {
 public:
  explicit PhoneConnection(QuicConnection connection, std::chrono::milliseconds finish_limit = kFinishLimit);
  PhoneConnection(const PhoneConnection&) = delete;
  PhoneConnection& operator=(const PhoneConnection&) = delete;

  // The phone's endpoint id as 64 lower-case hexadecimal digits.
  const std::string remote_id;

  // The next 1..max bytes from the phone; empty at the end of the stream
  // (also once the connection has closed).
  asio::awaitable<Result<WipingBytes>> read(std::size_t max);
  // Writes all of it in one piece, or fails ("the link is closed: {}").
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes);
  // Finishes the stream (at most the finish limit for the phone to receive it),
  // then closes with application code 0 and the reason's bytes.
  asio::awaitable<void> close(std::string reason);
  // Closes at once with application code 0 and the reason's bytes.
  void close_now(std::string_view reason);
  std::optional<PathSnapshot> path() const;

  // The stream, taken on first use; concurrent first uses share it.
  asio::awaitable<Result<std::shared_ptr<StreamPair>>> stream();

 private:
  std::shared_ptr<StreamPair> filled() const;

  QuicConnection connection_;
  std::chrono::milliseconds finish_limit_;
  AsyncMutex fill_lock_;
  mutable std::mutex cell_mu_;
  std::shared_ptr<StreamPair> cell_;
};

// The host's endpoint. Bound once; accepts phones in the background and
// hands them out one at a time. Dropping it without close() closes it at
// once: its port is free and no more phones are taken.
class Link {
 public:
  // Binds with the host key, an optional socket address and a relay mode:
  // "bad relay url {}", "bad bind address" or "bind failed" when it cannot.
  static asio::awaitable<Result<Link>> bind(HostKey key, std::optional<asio::ip::udp::endpoint> bind_address,
                                            RelayMode mode);
  // The same with other relay settings. (No default argument: g++ 12 frees
  // a temporary made inside co_await twice.)
  static asio::awaitable<Result<Link>> bind(HostKey key, std::optional<asio::ip::udp::endpoint> bind_address,
                                            RelayMode mode, LinkSettings settings);

  EndpointId endpoint_id() const;
  // Where the endpoint can be reached directly.
  std::vector<asio::ip::udp::endpoint> local_addresses() const;
  // The relay the endpoint keeps its connection to, while it has one.
  std::shared_ptr<const Url> current_relay() const;
  // The relay side itself (none without relays); it outlives a move of the link.
  std::shared_ptr<RelayLink> relay_link() const { return open_->relays; }
  // The next accepted connection, or nullptr once the link is closing or no
  // more can come.
  asio::awaitable<std::shared_ptr<PhoneConnection>> next_connection();
  // What the endpoint holds (connections, routes, buffered bytes).
  QuicStats endpoint_stats() const { return open_->endpoint.stats(); }
  // For tests: how many next_connection calls are under way, and how many
  // accepted connections wait to be handed out.
  std::size_t waiting_calls() const { return open_->closing.receiver_count(); }
  std::size_t queued() const { return incoming_->rx.size(); }
  // Wakes every waiting next_connection and closes the endpoint.
  asio::awaitable<void> close();

 private:
  // The endpoint and the closing flag; dropped with the last owner, it
  // closes the endpoint at once.
  struct Open {
    Open(QuicEndpoint e, WatchSender<bool> c) : endpoint(std::move(e)), closing(std::move(c)) {}
    std::shared_ptr<RelayLink> relays;
    std::shared_ptr<AddressDiscovery> discovery;
    std::shared_ptr<PortMapper> mapper;
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    ~Open();
    QuicEndpoint endpoint;
    WatchSender<bool> closing;
  };
  struct Incoming {
    explicit Incoming(Receiver<std::shared_ptr<PhoneConnection>> r) : rx(std::move(r)) {}
    AsyncMutex lock;
    Receiver<std::shared_ptr<PhoneConnection>> rx;
  };
  Link(std::unique_ptr<Open> open, std::shared_ptr<Incoming> incoming)
      : open_(std::move(open)), incoming_(std::move(incoming)) {}

  std::unique_ptr<Open> open_;
  std::shared_ptr<Incoming> incoming_;
};

// What the service hands the core run to bind the endpoint: called once with
// the host key, it returns at once an operation that binds the link with no
// bind address and relay mode 0 (the product's relays unless `settings`
// names others, as tests do).
using LinkBinder = std::move_only_function<asio::awaitable<Result<Link>>(HostKey)>;
LinkBinder make_link_binder(LinkSettings settings = {});

}  // namespace hoplark::link
