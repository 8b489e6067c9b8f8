// The DNS UDP socket on Linux: recvmsg and sendmsg on the Asio socket's
// descriptor, with the address each datagram came to in a control message
// (IP_PKTINFO, IPV6_PKTINFO), driven by Asio's wait for readability.
#include "relay/dns_udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>

namespace hoplark::relay {

namespace {

using asio::ip::udp;

// Datagrams read in one go before the loop yields to the rest of the relay.
constexpr int kBatch = 64;

// Where a datagram was sent: the address to answer from.
struct Arrival {
  bool v4 = false;
  in_addr addr4{};
  bool v6 = false;
  in6_pktinfo info6{};
};

Arrival arrival_of(msghdr& msg) {
  Arrival a;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      a.v4 = true;
      a.addr4 = info.ipi_spec_dst;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      std::memcpy(&a.info6, CMSG_DATA(c), sizeof a.info6);
      a.v6 = true;
    }
  }
  return a;
}

struct Source {
  asio::ip::address address;
  std::uint16_t port = 0;
};

Source source_of(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    sockaddr_in s{};
    std::memcpy(&s, &from, sizeof s);
    return {asio::ip::address_v4(ntohl(s.sin_addr.s_addr)), ntohs(s.sin_port)};
  }
  sockaddr_in6 s{};
  std::memcpy(&s, &from, sizeof s);
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), &s.sin6_addr, b.size());
  asio::ip::address_v6 v6(b, s.sin6_scope_id);
  if (v6.is_v4_mapped()) return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), ntohs(s.sin6_port)};
  return {v6, ntohs(s.sin6_port)};
}

// Sends `answer` to `to` from the address the question came to; a
// datagram the socket has no room for is dropped, as the network may.
void send_from(int fd, std::span<const std::uint8_t> answer, sockaddr_storage& to, socklen_t to_size,
               const Arrival& arrival) {
  iovec iov{const_cast<std::uint8_t*>(answer.data()), answer.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = to_size;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  bool mapped = to.ss_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(&to)->sin6_addr);
  if (arrival.v4 && (to.ss_family == AF_INET || mapped)) {
    // IPv4, also through the dual-stack socket: IPv4's own message.
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = arrival.addr4;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  } else if (arrival.v6 && to.ss_family == AF_INET6 && !mapped) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    // The interface it came in on only for a link-local address, which
    // means nothing without one; from any other, the kernel routes the
    // answer as it would any datagram from that address, which may leave
    // by another interface than the question came in on.
    in6_pktinfo info = arrival.info6;
    if (!IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) info.ipi6_ifindex = 0;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  (void)::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

Result<void> ask_for_arrivals(udp::socket& s, bool v6) {
  int on = 1;
  int fd = s.native_handle();
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return fail(fmt::format("dns: IP_PKTINFO: {}", std::strerror(errno)));
  if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0)
    return fail(fmt::format("dns: IPV6_RECVPKTINFO: {}", std::strerror(errno)));
  return {};
}

}  // namespace

Result<udp::socket> open_dns_udp_socket(const asio::any_io_executor& ex, const asio::ip::address& address,
                                        std::uint16_t port) {
  std::error_code ec;
  if (address.is_unspecified()) {
    udp::socket dual(ex);
    dual.open(udp::v6(), ec);
    if (!ec) dual.set_option(asio::ip::v6_only(false), ec);
    if (!ec) dual.bind({asio::ip::address_v6::any(), port}, ec);
    if (!ec) {
      if (auto r = ask_for_arrivals(dual, true); !r) return std::unexpected(r.error());
      return dual;
    }
    // No IPv6 on this machine (the family is missing, or so is ::): IPv4
    // alone. A port in use is in use on IPv4 as well.
    if (ec == asio::error::address_in_use)
      return fail(fmt::format("dns: cannot listen on udp port {}: {}", port, ec.message()));
    ec.clear();
    udp::socket v4(ex);
    v4.open(udp::v4(), ec);
    if (!ec) v4.bind({asio::ip::address_v4::any(), port}, ec);
    if (ec) return fail(fmt::format("dns: cannot listen on udp port {}: {}", port, ec.message()));
    if (auto r = ask_for_arrivals(v4, false); !r) return std::unexpected(r.error());
    return v4;
  }
  udp::socket s(ex);
  udp::endpoint at(address, port);
  s.open(at.protocol(), ec);
  if (!ec) s.bind(at, ec);
  if (ec) return fail(fmt::format("dns: cannot listen on udp port {}: {}", port, ec.message()));
  if (auto r = ask_for_arrivals(s, address.is_v6()); !r) return std::unexpected(r.error());
  return s;
}

asio::awaitable<void> serve_dns_udp(udp::socket& socket, const std::function<bool()>& stopped,
                                    const DnsUdpAnswer& answer) {
  constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, kTuple);
    if (stopped() || ec == asio::error::operation_aborted || !socket.is_open()) co_return;
    if (ec) continue;
    int fd = socket.native_handle();
    for (int i = 0; i < kBatch; ++i) {
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))> control{};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.data();
      msg.msg_controllen = control.size();
      auto n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        // Nothing more to read; any other failure (an ICMP error from an
        // earlier answer) concerns that datagram only.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;
      }
      if (from.ss_family != AF_INET && from.ss_family != AF_INET6) continue;
      auto source = source_of(from);
      auto reply = answer(std::span(buf.data(), static_cast<std::size_t>(n)), source.address, source.port);
      if (reply) send_from(fd, *reply, from, msg.msg_namelen, arrival_of(msg));
    }
  }
}

}  // namespace hoplark::relay
