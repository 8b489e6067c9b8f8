// The DNS service's UDP socket. An answer leaves from the address its
// question was sent to: a relay on the wildcard address with several
// addresses would otherwise answer from whichever the route picks, and
// resolvers drop answers from an address they did not ask. The wildcard
// address listens on IPv6 and IPv4 through one dual-stack socket (IPv4
// alone where the machine has no IPv6).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.h"

namespace hoplark::relay {

// Opens and binds the socket; `address` unspecified (0.0.0.0 or ::) takes
// both families.
Result<asio::ip::udp::socket> open_dns_udp_socket(const asio::any_io_executor& ex, const asio::ip::address& address,
                                                  std::uint16_t port);

// Answers a datagram from `source` and its port (an IPv4 source as IPv4,
// also through the dual-stack socket), or gives nothing to send.
using DnsUdpAnswer = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>,
                                                                            const asio::ip::address&, std::uint16_t)>;

// Reads questions and sends answers until the socket is closed or
// `stopped` says so; runs on the socket's executor. The caller keeps all
// three alive until it ends.
asio::awaitable<void> serve_dns_udp(asio::ip::udp::socket& socket, const std::function<bool()>& stopped,
                                    const DnsUdpAnswer& answer);

}  // namespace hoplark::relay
