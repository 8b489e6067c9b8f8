// Where an endpoint and its peers can be reached: the endpoint's id, relay
// servers and their URLs, and the transport address a connection's path leads
// to (an IP socket address or a relay).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/udp.hpp>

#include "base/ed25519.h"
#include "base/error.h"

namespace hoplark::link {

// An endpoint is known by its Ed25519 public key.
using EndpointId = Ed25519PublicKey;

// A URL as the endpoint keeps it. Parsing is strict: a scheme, "//", a host
// name or bracketed IPv6 address, an optional port and an optional path.
struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;

  std::string text() const;
  friend bool operator==(const Url&, const Url&) = default;
};
Result<Url> parse_url(std::string_view text);

// A relay server with the UDP port it answers address discovery on.
struct RelayServer {
  Url url;
  std::uint16_t quic_port = 0;
  friend bool operator==(const RelayServer&, const RelayServer&) = default;
};

// Where a connection's path leads: an IP socket address, a relay server, or
// another kind of transport address.
struct TransportAddress {
  enum class Kind { Ip, Relay, Other };
  Kind kind = Kind::Other;
  asio::ip::udp::endpoint ip;
  std::shared_ptr<const Url> relay;
  std::string other;

  static TransportAddress from_ip(asio::ip::udp::endpoint ep);
  static TransportAddress from_relay(std::shared_ptr<const Url> url);
  friend bool operator==(const TransportAddress& a, const TransportAddress& b);
};

// The address the endpoint gives a peer it reaches through a relay: the same
// whichever relay carries the packets, so the QUIC layer sees one peer
// address. It lies in a unique-local IPv6 range that no socket uses.
asio::ip::udp::endpoint relay_peer_address(const EndpointId& peer);
bool is_relay_peer_address(const asio::ip::udp::endpoint& address);

}  // namespace hoplark::link
