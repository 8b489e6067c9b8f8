#include "link/portmap/internet_route.h"

#include <fmt/format.h>

namespace hoplark::link {

Result<asio::ip::address_v4> gateway_of(const Result<InternetRoute>& route) {
  if (!route) return fail("there is no default gateway: no route to the internet", route.error());
  asio::ip::address_v4 hop(route->next_hop);
  if (hop.is_unspecified())
    return fail(
        fmt::format("there is no default gateway: the way to the internet leaves by interface {} "
                    "without a router",
                    route->interface_index));
  if (hop.is_loopback() || hop.is_multicast() || hop == asio::ip::address_v4::broadcast())
    return fail(
        fmt::format("there is no default gateway: the way to the internet goes through {}, which is no "
                    "router",
                    hop.to_string()));
  return hop;
}

}  // namespace hoplark::link
