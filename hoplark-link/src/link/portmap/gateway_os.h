// The platform's half of port mapping: where the default gateway is.
#pragma once

#include <asio/ip/address_v4.hpp>

#include "base/error.h"

namespace hoplark::link {

// The IPv4 router that the packets to the internet leave through (on
// Windows the system's route to a public address; on Linux the kernel's
// default route).
Result<asio::ip::address_v4> default_gateway();

}  // namespace hoplark::link
