// Which router to ask for a port mapping: the one the link's packets leave
// through toward the servers it uses. The lowest-metric default route of any
// interface is not that: with Wi-Fi and Ethernet both up, or a VPN, it is
// whichever interface the metrics happen to favour. Nor is the route toward
// some well-known public address: VPN clients often send such addresses
// through their tunnel while the relay's own traffic goes out the local
// router, or the other way round. The system's route lookup for the address
// of the relay or discovery service the link reached answers the question
// the way the link's packets themselves are routed.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "base/error.h"

namespace hoplark::link {

// Where the link's own traffic went last over IPv4: the relay it keeps its
// connection to, or a discovery service it asked. Told by the link's relay
// side, read by the port mapping's thread.
class ServerAddresses {
 public:
  // Remembers `server` when it is an IPv4 address (or an IPv4 address mapped
  // into IPv6); the mapping the router gives is IPv4's alone.
  void reached(const asio::ip::address& server);
  // The latest one, waiting up to `wait` for a first one: the port mapping
  // starts beside the link, a moment before the link reaches its relay.
  std::optional<asio::ip::address_v4> latest(std::chrono::milliseconds wait = {}) const;
  // How many callers of latest() wait for a first server now: lets a test
  // reach a server only once the wait has begun.
  int waiting() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable first_;
  std::optional<asio::ip::address_v4> latest_;
  mutable int waiting_ = 0;
};

// The route the system would take toward an address.
struct InternetRoute {
  std::uint32_t interface_index = 0;
  // 0.0.0.0 when the route has no router: the address counts as on the
  // interface's own link (a point-to-point VPN, a PC with a public address).
  std::array<std::uint8_t, 4> next_hop{};
};

// The system's route lookup; nothing is sent to the address.
using RouteLookup = std::function<Result<InternetRoute>(const asio::ip::address_v4&)>;

// The gateway of that route, or why it has none to ask.
Result<asio::ip::address_v4> gateway_of(const Result<InternetRoute>& route);

// The gateway of the route toward the server the link reached last, waiting
// up to `wait` for one. Until the link has reached a server over IPv4, there
// is no route to ask about.
Result<asio::ip::address_v4> gateway_toward(const ServerAddresses& servers, std::chrono::milliseconds wait,
                                            const RouteLookup& route);

}  // namespace hoplark::link
