// The home router as the three protocols reach it: PCP with our own
// request and reader over a UDP socket, NAT-PMP through libnatpmp, UPnP IGD
// through miniupnpc. Every call blocks (within `wait` per protocol).
#pragma once

#include <chrono>
#include <memory>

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
};

std::shared_ptr<MappingGateway> make_router_gateway(RouterGatewayOptions options = {});

}  // namespace hoplark::link
