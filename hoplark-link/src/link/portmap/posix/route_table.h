// Reading Linux's IPv4 route table (/proc/net/route) for the route toward an
// address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address_v4.hpp>

namespace hoplark::link {

struct TableRoute {
  std::string interface;
  // 0.0.0.0 when the route has no gateway: the address is on the link.
  asio::ip::address_v4 next_hop;
};

// The route the kernel would choose for `destination`: among the routes that
// are up and cover it, the longest prefix, then the lowest metric. None when
// no route covers it or the chosen one rejects it.
std::optional<TableRoute> route_in(std::string_view route_table, const asio::ip::address_v4& destination);

struct TableDefaultRoute {
  std::string interface;
  // 0.0.0.0 when the route has no gateway.
  asio::ip::address_v4 next_hop;
  std::uint32_t metric = 0;
};

// The default routes (0.0.0.0/0) that are up and do not reject, in the
// table's order.
std::vector<TableDefaultRoute> default_routes_in(std::string_view route_table);

}  // namespace hoplark::link
