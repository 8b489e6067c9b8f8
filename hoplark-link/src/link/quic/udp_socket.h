// Platform settings and calls for the endpoint's UDP sockets: the system's
// segmentation offload on sending (many datagrams of one size in one call)
// and its coalescing on receiving (many datagrams from one sender in one
// read), where it has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include <asio/ip/udp.hpp>

#include "link/quic/packet_batch.h"

namespace hoplark::link {

// What a socket can do beyond one datagram per call.
struct UdpOffload {
  bool send_segments = false;      // a send may carry a run of datagrams of one size
  bool receive_coalesced = false;  // a read may return a run of datagrams; see receive_coalesced
};

// Makes an open UDP socket behave the same on every platform (on Windows an
// ICMP "port unreachable" must not fail the next receive) and switches on
// the offloads the system has.
UdpOffload prepare_udp_socket(asio::ip::udp::socket& socket);

// Sends `bytes` to `to` as one datagram (`segment` 0) or as datagrams of
// `segment` bytes, the last possibly shorter, in one call.
detail::SendOutcome send_udp(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                             std::span<const std::uint8_t> bytes, std::size_t segment);

// One read on a socket whose offload says `receive_coalesced`: the bytes of
// one datagram, or of a run of datagrams from `from`, each `segment` bytes
// but the last (`segment` 0: one datagram). Would-block comes as an error.
struct Coalesced {
  std::size_t bytes = 0;
  std::size_t segment = 0;
};
std::error_code receive_coalesced(asio::ip::udp::socket& socket, std::span<std::uint8_t> buf,
                                  asio::ip::udp::endpoint& from, Coalesced& got);

}  // namespace hoplark::link
