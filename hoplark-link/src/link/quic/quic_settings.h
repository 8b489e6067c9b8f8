// What an endpoint is bound with (its relays, lookup and limits), and the
// small values that describe a connection: its round-trip time and why it
// ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "link/address/address.h"
#include "link/address/reach.h"
#include "link/identity/host_key.h"

namespace hoplark::link {

enum class RelayChoice { Custom, EndpointDefaults, Disabled };

// A round-trip time as whole seconds and the nanoseconds beyond them.
struct RttEstimate {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// A round-trip time in whole milliseconds; the largest value when it does not fit.
std::uint64_t rtt_ms(RttEstimate rtt);

// Why a connection ended, with a readable text.
struct QuicCloseReason {
  enum class Kind {
    LocalApplication,  // this side closed with an application code
    PeerApplication,   // the peer closed with an application code
    LocalTransport,    // this side ended it on a protocol or TLS error
    PeerTransport,     // the peer ended it with a transport error code
    TimedOut,          // idle or handshake time-out
    Reset,             // the peer sent a stateless reset
    EndpointClosed,    // the endpoint shut down under it
  };
  Kind kind = Kind::LocalApplication;
  std::uint64_t code = 0;
  std::string reason;

  std::string text() const;
};

class DatagramTransport;

// The settings an endpoint is bound with.
class QuicSettings {
 public:
  // With address lookup over HTTPS and through DNS, and the endpoint's
  // default relays (the product's two).
  static QuicSettings standard();
  // Without address lookup and without relays.
  static QuicSettings minimal();
  // The relays an endpoint uses when it is told to use its defaults.
  static std::vector<RelayServer> default_relays();

  void set_custom_relays(std::vector<RelayServer> relays);
  void use_default_relays();
  void disable_relays();
  void set_secret_key(HostKey key);
  void set_alpns(std::vector<std::string> alpns);
  // Refuses addresses that cannot receive unicast datagrams.
  Result<void> set_bind_address(const asio::ip::udp::endpoint& address);

  RelayChoice relay_choice() const { return relay_choice_; }
  // The relays in use: the custom list, the defaults, or none.
  const std::vector<RelayServer>& relays() const { return relays_; }
  // Whether the endpoint looks peers up by id at all, and how.
  bool address_lookup() const { return lookup_.https || lookup_.dns; }
  const AddressLookupSettings& lookup() const { return lookup_; }
  AddressLookupSettings& lookup() { return lookup_; }
  const std::vector<std::string>& alpns() const { return alpns_; }
  const std::optional<HostKey>& secret_key() const { return secret_key_; }
  const std::optional<asio::ip::udp::endpoint>& bind_v4() const { return bind_v4_; }
  const std::optional<asio::ip::udp::endpoint>& bind_v6() const { return bind_v6_; }

  // Limits with working defaults.
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{5'000};
  std::size_t max_handshakes = 256;
  // A relayed connection looks for a direct path to its peer and moves its
  // packets there when one works; off keeps them on the relay (a peer that
  // does not look never answers the other's checks, so one side suffices).
  bool direct_paths = true;
  // The endpoint asks the router in front to map its port (the link does the
  // asking); the minimal settings, which publish nothing, do not.
  bool port_mapping = true;
  // The endpoint is an address-discovery service: it tells every connection,
  // in a DATAGRAM frame, the address its packets come from, once the
  // handshake is complete and again whenever that address changes. Its
  // peers may open no streams.
  bool tell_observed_address = false;

  // For tests only: present this public key instead of the secret key's own,
  // so the handshake's proof of possession can be shown to fail.
  std::optional<EndpointId> claimed_public_key;
  // For tests only: where the endpoint takes its random bytes from instead
  // of the system's source, so that the source can be made to fail.
  std::function<Result<void>(std::span<std::uint8_t>)> random_source;
  // For tests only: the network and clock under the endpoint instead of UDP
  // sockets and the steady clock (link/quic/datagram_transport.h).
  std::shared_ptr<DatagramTransport> transport;

 private:
  RelayChoice relay_choice_ = RelayChoice::EndpointDefaults;
  std::vector<RelayServer> relays_ = default_relays();
  AddressLookupSettings lookup_ = AddressLookupSettings::standard();
  std::vector<std::string> alpns_;
  std::optional<HostKey> secret_key_;
  std::optional<asio::ip::udp::endpoint> bind_v4_;
  std::optional<asio::ip::udp::endpoint> bind_v6_;
};

}  // namespace hoplark::link
