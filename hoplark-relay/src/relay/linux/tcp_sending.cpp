// The relay connection's sending on Linux: TCP_NOTSENT_LOWAT bounds what
// waits unsent, and SIOCOUTQ says what waits to be sent or acknowledged.
#include "relay/tcp_sending.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace hoplark::relay {

void keep_unsent_small(int socket, std::size_t bytes) {
  // Where the system does not know the option, the relay's stall limit
  // still bounds how long its buffer holds anything.
  int value = static_cast<int>(bytes);
  (void)setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
}

std::optional<std::size_t> held_for_peer(int socket) {
  int queued = 0;
  if (ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::size_t>(queued);
}

}  // namespace hoplark::relay
