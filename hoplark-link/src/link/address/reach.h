// What an endpoint reaches for by default: the product's relays, the zones
// in which they answer DNS for address records, how an endpoint looks a
// peer's address record up, and the largest datagram any path carries.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

namespace hoplark::link {

// The product's two relay servers, the United States first, each reached on
// the HTTPS port, with this UDP port for address discovery.
inline constexpr std::array<std::string_view, 2> kProductRelayUrls = {"https://relay-us.hoplark.net./",
                                                                      "https://relay-eu.hoplark.net./"};
inline constexpr std::uint16_t kProductRelayQuicPort = 7842;
// The zone each of those relays is the DNS authority for, in the same order.
inline constexpr std::array<std::string_view, 2> kProductDnsZones = {"ids.relay-us.hoplark.net.",
                                                                     "ids.relay-eu.hoplark.net."};

// How DNS questions are asked.
struct DnsQueryOptions {
  // The servers to ask; the system's resolver settings when empty.
  std::vector<asio::ip::udp::endpoint> servers;
  // How long one try waits for an answer, and how many tries each server gets.
  std::chrono::milliseconds timeout{2'000};
  int tries = 2;
};

// Where an endpoint looks a peer's address record up: over HTTPS on its
// relays, through DNS in the relays' zones, or both at once.
struct AddressLookupSettings {
  bool https = false;
  bool dns = false;
  std::vector<std::string> dns_zones;
  DnsQueryOptions dns_query;

  // Both ways, in the product's zones.
  static AddressLookupSettings standard();
};

// The largest UDP payload sent on any path, direct or relayed, asked of a
// DNS server and sent by the relay's: what crosses every network whole
// (IPv6's smallest link MTU, 1280 bytes, less its 40-byte header and UDP's
// 8).
inline constexpr std::size_t kMaxUdpPayload = 1232;

}  // namespace hoplark::link
