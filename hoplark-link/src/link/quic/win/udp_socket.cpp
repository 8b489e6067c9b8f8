#include "link/quic/udp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mswsock.h>

#include <cstring>

// Windows 10's UDP send offload (ws2ipdef.h); the cross compiler's headers
// do not name it yet.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif

namespace hoplark::link {

using detail::SendOutcome;

UdpOffload prepare_udp_socket(asio::ip::udp::socket& socket) {
  // Without this, a datagram that met a closed port makes the next receive
  // fail with WSAECONNRESET, which would stop the whole endpoint's reading.
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  UdpOffload offload;
  // A system that knows the send offload answers for the option; one that
  // does not (before Windows 10, or Wine) refuses it, and the endpoint sends
  // each packet on its own. Asking first matters: Wine takes the control
  // message without a word and sends the whole run as one oversized
  // datagram. A refusal at the first send is caught as well.
  DWORD size = 0;
  int len = sizeof size;
  offload.send_segments =
      ::getsockopt(socket.native_handle(), IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&size), &len) == 0;
  // Coalesced reads would need every read to carry its control data, which
  // the runtime's overlapped receive does not: reads stay one datagram each.
  offload.receive_coalesced = false;
  return offload;
}

SendOutcome send_udp(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                     std::span<const std::uint8_t> bytes, std::size_t segment) {
  WSABUF buf{static_cast<ULONG>(bytes.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()))};
  WSAMSG msg{};
  msg.name = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(to.data()));
  msg.namelen = static_cast<INT>(to.size());
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
  bool segmented = segment != 0 && bytes.size() > segment;
  if (segmented) {
    msg.Control.buf = control;
    msg.Control.len = sizeof control;
    auto* cm = WSA_CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEND_MSG_SIZE;
    cm->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    auto size = static_cast<DWORD>(segment);
    std::memcpy(WSA_CMSG_DATA(cm), &size, sizeof size);
  }
  DWORD sent = 0;
  if (::WSASendMsg(socket.native_handle(), &msg, 0, &sent, nullptr, nullptr) == 0) return SendOutcome::Sent;
  switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK:
      return SendOutcome::WouldBlock;
    case WSAEINVAL:
    case WSAENOPROTOOPT:
    case WSAEOPNOTSUPP:
    case WSAEMSGSIZE:
      return segmented ? SendOutcome::Refused : SendOutcome::Failed;
    default:
      return SendOutcome::Failed;
  }
}

std::error_code receive_coalesced(asio::ip::udp::socket& socket, std::span<std::uint8_t> buf,
                                  asio::ip::udp::endpoint& from, Coalesced& got) {
  std::error_code ec;
  got.bytes = socket.receive_from(asio::buffer(buf.data(), buf.size()), from, 0, ec);
  got.segment = 0;
  return ec;
}

}  // namespace hoplark::link
