// The platform's halves of port mapping: where the default gateway is, and
// NAT-PMP's exchanges (libnatpmp where it is built). Calls block.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "link/portmap/port_mapping.h"

namespace hoplark::link {

// The IPv4 router that the packets to the internet leave through (on
// Windows the system's route to a public address; on Linux libnatpmp's
// default route).
Result<asio::ip::address_v4> default_gateway();

// Asks for a UDP mapping of `internal_port` (hoping for `wanted_port`) for
// `lifetime_s` seconds; zero deletes it. Within `wait`.
Result<MappingAnswer> natpmp_map(std::uint16_t internal_port, std::uint16_t wanted_port, std::uint32_t lifetime_s,
                                 std::chrono::milliseconds wait);
Result<void> natpmp_unmap(std::uint16_t internal_port, std::chrono::milliseconds wait);

}  // namespace hoplark::link
