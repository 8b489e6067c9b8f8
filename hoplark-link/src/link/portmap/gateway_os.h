// The platform's half of port mapping: the system's route toward an address
// and its default routes.
#pragma once

#include <vector>

#include <asio/ip/address_v4.hpp>

#include "base/error.h"
#include "link/portmap/internet_route.h"

namespace hoplark::link {

// The route the system would give packets to `destination`: its interface
// and next hop. Nothing is sent.
Result<InternetRoute> route_toward(const asio::ip::address_v4& destination);

// The default routes of every interface, from the system's route table.
Result<std::vector<DefaultRoute>> default_routes();

}  // namespace hoplark::link
