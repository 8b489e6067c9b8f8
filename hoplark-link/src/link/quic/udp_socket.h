// Platform settings for the endpoint's UDP sockets.
#pragma once

#include <asio/ip/udp.hpp>

namespace hoplark::link {

// Makes an open UDP socket behave the same on every platform: on Windows an
// ICMP "port unreachable" must not fail the next receive.
void prepare_udp_socket(asio::ip::udp::socket& socket);

}  // namespace hoplark::link
