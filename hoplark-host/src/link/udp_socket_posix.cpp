#include "link/udp_socket.h"

namespace hoplark::host {

// Unconnected UDP sockets on Linux report no ICMP errors: nothing to change.
void prepare_udp_socket(asio::ip::udp::socket&) {}

}  // namespace hoplark::host
