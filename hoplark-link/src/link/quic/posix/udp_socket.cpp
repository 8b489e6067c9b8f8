#include "link/quic/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace hoplark::link {

using detail::SendOutcome;

// Unconnected UDP sockets on Linux report no ICMP errors: nothing to change
// there. Segmentation is tried on the first batch and given up on its error
// (a device without checksum offload refuses it); coalesced reads are
// switched on here when the kernel knows them.
UdpOffload prepare_udp_socket(asio::ip::udp::socket& socket) {
  UdpOffload offload;
  offload.send_segments = true;
  int on = 1;
  offload.receive_coalesced = ::setsockopt(socket.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
  return offload;
}

SendOutcome send_udp(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                     std::span<const std::uint8_t> bytes, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  bool segmented = segment != 0 && bytes.size() > segment;
  if (segmented) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    auto* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  }
  for (;;) {
    if (::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return SendOutcome::Sent;
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        return SendOutcome::WouldBlock;
      case EIO:
      case EINVAL:
      case ENOPROTOOPT:
      case EOPNOTSUPP:
        // The device or the kernel cannot segment this socket's datagrams.
        if (segmented) return SendOutcome::Refused;
        return SendOutcome::Failed;
      default:
        return SendOutcome::Failed;
    }
  }
}

std::error_code receive_coalesced(asio::ip::udp::socket& socket, std::span<std::uint8_t> buf,
                                  asio::ip::udp::endpoint& from, Coalesced& got) {
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {errno, std::system_category()};
  from.resize(msg.msg_namelen);
  // A datagram larger than the buffer lost its end: it cannot be read.
  if (msg.msg_flags & MSG_TRUNC) return std::make_error_code(std::errc::message_size);
  got.bytes = static_cast<std::size_t>(n);
  got.segment = 0;
  for (auto* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) got.segment = static_cast<std::size_t>(size);
    }
  }
  return {};
}

}  // namespace hoplark::link
