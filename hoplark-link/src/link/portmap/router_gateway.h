// The home router as the three protocols reach it: PCP and NAT-PMP with our
// own requests and readers over a UDP socket to the gateway, UPnP IGD through
// miniupnpc. Every call blocks (within `wait` per protocol).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <asio/ip/udp.hpp>

#include "link/portmap/internet_route.h"
#include "link/portmap/port_mapping.h"

namespace hoplark::link {

struct RouterGatewayOptions {
  // How long one protocol may wait for the gateway before it counts as not
  // answering.
  std::chrono::milliseconds wait{2'000};
  // Only these protocols are asked (tests try each alone).
  bool pcp = true;
  bool natpmp = true;
  bool upnp = true;
  // Where PCP and NAT-PMP reach the gateway; unset, port 5351 of the router
  // on the route toward the server the link reached last (tests point it at
  // a gateway of their own).
  std::optional<asio::ip::udp::endpoint> gateway_at;
  // The servers the link reaches; the link fills it in.
  std::shared_ptr<const ServerAddresses> servers;
};

std::shared_ptr<MappingGateway> make_router_gateway(RouterGatewayOptions options = {});

}  // namespace hoplark::link
