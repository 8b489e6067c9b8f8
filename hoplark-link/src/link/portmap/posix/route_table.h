// Reading Linux's IPv4 route table (/proc/net/route) for the default gateway.
#pragma once

#include <optional>
#include <string_view>

#include <asio/ip/address_v4.hpp>

namespace hoplark::link {

// The next hop of the default route with the lowest metric among those up.
std::optional<asio::ip::address_v4> default_gateway_in(std::string_view route_table);

}  // namespace hoplark::link
