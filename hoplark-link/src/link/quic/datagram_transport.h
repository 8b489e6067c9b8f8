// What an endpoint's packets travel through and the clock it keeps time by.
// The product's endpoint uses UDP sockets on the runtime and the steady
// clock without this interface; tests put a simulated network on a virtual
// clock here, so that whole endpoints meet in one process, step by step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include <asio/ip/udp.hpp>

#include "base/error.h"

namespace hoplark::link {

class DatagramTransport {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Receiver = std::function<void(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> bytes)>;

  virtual ~DatagramTransport() = default;
  virtual TimePoint now() const = 0;
  // A socket at `at`; what arrives for it goes to `receive`. The address
  // bound, or an error.
  virtual Result<asio::ip::udp::endpoint> bind(const asio::ip::udp::endpoint& at, Receiver receive) = 0;
  // Sends from the socket at `from`; a datagram that cannot go is lost.
  virtual void send(const asio::ip::udp::endpoint& from, const asio::ip::udp::endpoint& to,
                    std::span<const std::uint8_t> bytes) = 0;
  // Runs `fn` once at `at`.
  virtual void call_at(TimePoint at, std::function<void()> fn) = 0;
  // The transport calls `receive` and the functions given to call_at from
  // the thread that runs the endpoint's executor, never from inside one of
  // the calls above (which come under the endpoint's lock).
};

}  // namespace hoplark::link
