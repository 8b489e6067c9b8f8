#include "link/quic/udp_socket.h"

#include <winsock2.h>
#include <mswsock.h>

namespace hoplark::link {

void prepare_udp_socket(asio::ip::udp::socket& socket) {
  // Without this, a datagram that met a closed port makes the next receive
  // fail with WSAECONNRESET, which would stop the whole endpoint's reading.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
           nullptr);
}

}  // namespace hoplark::link
