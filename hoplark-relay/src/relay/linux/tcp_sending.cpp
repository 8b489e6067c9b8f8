// The relay connection's sending on Linux: TCP_NOTSENT_LOWAT bounds what
// waits unsent, SIOCOUTQ says what waits to be sent or acknowledged and
// SIOCOUTQNSD what of it waits to be sent, and the connection's TCP
// information how many segments are in flight, came in and were sent again.
#include "relay/tcp_sending.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace hoplark::relay {

void keep_unsent_small(int socket, std::size_t bytes) {
  // Where the system does not know the option, the relay's stall limit
  // still bounds how long its buffer holds anything.
  int value = static_cast<int>(bytes);
  (void)setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
}

std::optional<SystemHeld> held_for_peer(int socket) {
  int queued = 0;
  if (ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  if (queued == 0) return SystemHeld{};
  int unsent = 0;
  if (ioctl(socket, SIOCOUTQNSD, &unsent) != 0 || unsent < 0) return std::nullopt;
  tcp_info info{};
  socklen_t size = sizeof info;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked)
    return std::nullopt;
  SystemHeld held{.held = static_cast<std::size_t>(queued),
                  .unsent = static_cast<std::size_t>(unsent),
                  .in_flight = info.tcpi_unacked,
                  .segments_in = std::nullopt,
                  .resent = info.tcpi_total_retrans};
  // Counted since Linux 4.2.
  if (size >= offsetof(tcp_info, tcpi_segs_in) + sizeof info.tcpi_segs_in) held.segments_in = info.tcpi_segs_in;
  return held;
}

}  // namespace hoplark::relay
