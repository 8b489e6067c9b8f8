// The bound link and its phone connections as the phone core sees them.
#pragma once

#include <memory>

#include "link/link.h"
#include "service_core/service_core.h"

namespace hoplark::host {

std::shared_ptr<CoreConnection> core_connection(std::shared_ptr<link::PhoneConnection> conn);
std::shared_ptr<CoreLink> core_link(link::Link link);

// How a path's address is written: "ip:port", "[ipv6]:port" or the relay's URL.
std::string address_text(const link::TransportAddress& address);

}  // namespace hoplark::host
