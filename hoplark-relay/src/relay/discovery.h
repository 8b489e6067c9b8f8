// The relay's address-discovery service: a QUIC endpoint of its own on a UDP
// port, speaking only kDiscoveryAlpn. Clients open no streams; each is told,
// in a DATAGRAM frame, the address its packets come from, once the handshake
// is complete and again whenever that address changes. Its key is made
// fresh at each start: clients know the service by its address alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "link/address/reach.h"
#include "link/quic/quic.h"

namespace hoplark::relay {

// Where endpoints look for the product's relays' discovery service.
inline constexpr std::uint16_t kDiscoveryPort = link::kProductRelayQuicPort;

struct DiscoveryOptions {
  // One address per family at most; a family not named gets a socket on
  // any port that no client is told of.
  std::vector<asio::ip::udp::endpoint> listen;
  // Clients held at once; attempts past it are refused. Each holds a QUIC
  // connection's state (tens of kilobytes), so the cap bounds the memory.
  std::size_t max_clients = 10'000;
  // Clients held at once from one source address (an IPv4 address or an
  // IPv6 /64); a connection past it is closed once its handshake ends.
  std::size_t max_clients_per_source = 64;
  // A client that sends nothing for this long is closed. Live clients keep
  // their connections busy themselves; the service never pings to keep one.
  std::chrono::milliseconds idle_timeout{30'000};
  // For tests only: the network and clock under the service instead of UDP
  // sockets and the steady clock.
  std::shared_ptr<link::DatagramTransport> transport;
};

class DiscoveryService {
 public:
  static Result<std::shared_ptr<DiscoveryService>> start(asio::any_io_executor ex, DiscoveryOptions options);
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  // The bound address of the family of `family`.
  asio::ip::udp::endpoint local(asio::ip::udp family = asio::ip::udp::v4()) const;
  link::EndpointId id() const { return endpoint_.id(); }
  std::size_t clients() const { return state_->clients.load(); }
  // Ends every client's connection and closes the sockets; idempotent.
  void stop();

  struct State {
    std::atomic<std::size_t> clients{0};
    std::size_t max_clients = 0;
    std::size_t max_per_source = 0;
    // Clients by source; used on the service's executor only.
    std::map<std::string, std::size_t> per_source;
  };

 private:
  explicit DiscoveryService(link::QuicEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  link::QuicEndpoint endpoint_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hoplark::relay
