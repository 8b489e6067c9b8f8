// Which router to ask for a port mapping: the one the link's packets leave
// through toward the internet. The lowest-metric default route of any
// interface is not that: with Wi-Fi and Ethernet both up, or a VPN, it is
// whichever interface the metrics happen to favour. The system's own route
// lookup for a public address answers the question the way the packets
// themselves are routed.
#pragma once

#include <array>
#include <cstdint>

#include <asio/ip/address_v4.hpp>

#include "base/error.h"

namespace hoplark::link {

// The address the route lookup asks about: a public IPv4 address. Nothing
// is ever sent to it.
inline constexpr std::array<std::uint8_t, 4> kInternetProbeAddress{1, 1, 1, 1};

// The route the system would take to kInternetProbeAddress.
struct InternetRoute {
  std::uint32_t interface_index = 0;
  // 0.0.0.0 when the route has no router: the address counts as on the
  // interface's own link (a point-to-point VPN, a PC with a public address).
  std::array<std::uint8_t, 4> next_hop{};
};

// The gateway of that route, or why it has none to ask.
Result<asio::ip::address_v4> gateway_of(const Result<InternetRoute>& route);

}  // namespace hoplark::link
