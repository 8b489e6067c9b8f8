// One request to the gateway's PCP and NAT-PMP port and the wait for its
// answer: resent on a doubling schedule, strays passed over, and a port
// that nothing listens on told apart from a gateway that stays silent.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <asio/error.hpp>

#include "base/error.h"

namespace hoplark::link {

// The datagrams of an exchange: a UDP socket connected to the gateway's port
// in the product, a script in tests.
class GatewayPort {
 public:
  using Clock = std::chrono::steady_clock;
  struct Received {
    std::error_code error;
    std::size_t size = 0;
  };
  virtual ~GatewayPort() = default;
  virtual std::error_code send(std::span<const std::uint8_t> datagram) = 0;
  // One datagram into `into`, or nothing once `until` passes.
  virtual std::optional<Received> receive(std::span<std::uint8_t> into, Clock::time_point until) = 0;
};

// The ICMP "port unreachable" that a connected UDP socket reports on its
// next operation, a send as well as a receive: Linux gives ECONNREFUSED,
// Windows WSAECONNRESET. Either way nothing listens on the gateway's port.
inline bool nothing_listens(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset;
}

// Sends `request`, again after 250, 500, 1000 ms and so on, until `read`
// takes an answer or `deadline` passes. Answers that `read` refuses are
// passed over (a late copy of an earlier answer, a stray datagram), unless
// they begin with `foreign_version`: then the gateway speaks the other
// protocol, and `foreign` says so. `gateway` and `wait` only name things in
// the failures.
template <class Read>
auto exchange_with_gateway(GatewayPort& port, std::span<std::uint8_t> buffer, std::string_view gateway,
                           std::chrono::milliseconds wait, std::string_view protocol,
                           std::span<const std::uint8_t> request, GatewayPort::Clock::time_point deadline, Read read,
                           std::uint8_t foreign_version, std::string_view foreign)
    -> decltype(read(std::span<const std::uint8_t>())) {
  using Clock = GatewayPort::Clock;
  const auto refused = [&] { return fail(fmt::format("the gateway refuses {} (nothing listens)", protocol)); };
  auto resend = std::chrono::milliseconds(250);
  std::optional<std::string> last_refusal;
  while (Clock::now() < deadline) {
    if (auto ec = port.send(request); ec) {
      if (nothing_listens(ec)) return refused();
      return fail(fmt::format("{} to {}: {}", protocol, gateway, ec.message()));
    }
    auto until = std::min(deadline, Clock::now() + resend);
    resend *= 2;
    for (;;) {
      auto got = port.receive(buffer, until);
      if (!got) break;
      if (nothing_listens(got->error)) return refused();
      if (got->error) continue;
      auto bytes = std::span<const std::uint8_t>(buffer.data(), got->size);
      auto answer = read(bytes);
      if (answer) return answer;
      if (!bytes.empty() && bytes[0] == foreign_version) return fail(std::string(foreign));
      last_refusal = answer.error().to_string();
    }
  }
  if (last_refusal) return fail(*last_refusal);
  return fail(fmt::format("no answer from {} within {} ms", gateway, wait.count()));
}

}  // namespace hoplark::link
