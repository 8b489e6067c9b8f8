#include "link/quic/udp_socket.h"

namespace hoplark::link {

// Unconnected UDP sockets on Linux report no ICMP errors: nothing to change.
void prepare_udp_socket(asio::ip::udp::socket&) {}

}  // namespace hoplark::link
