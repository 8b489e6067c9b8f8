// The platform's half of port mapping: where the default gateway is.
#pragma once

#include <asio/ip/address_v4.hpp>

#include "base/error.h"

namespace hoplark::link {

// The IPv4 default route's next hop.
Result<asio::ip::address_v4> default_gateway();

}  // namespace hoplark::link
