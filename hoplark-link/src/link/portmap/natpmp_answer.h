// What our NAT-PMP client makes of the gateway's two answers (RFC 6886):
// the external address answer and the UDP mapping answer, as the NAT-PMP
// library hands over their fields. Strict: an answer of another kind, for
// another port or without a usable address is refused.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "link/portmap/port_mapping.h"

namespace hoplark::link {

// The fields of one NAT-PMP answer; `address` is the external address in
// network order (address answers only).
struct NatPmpFields {
  std::uint16_t type = 0;
  std::uint16_t result = 0;
  std::uint32_t epoch = 0;
  std::array<std::uint8_t, 4> address{};
  std::uint16_t private_port = 0;
  std::uint16_t public_port = 0;
  std::uint32_t lifetime = 0;
};

// Answer types, as the library numbers them.
inline constexpr std::uint16_t kNatPmpAddressAnswer = 0;
inline constexpr std::uint16_t kNatPmpUdpAnswer = 1;

// The mapping the two answers grant to `internal_port`, or "a NAT-PMP
// answer ..." refusals.
Result<MappingAnswer> read_natpmp_answer(const NatPmpFields& address, const NatPmpFields& mapping,
                                         std::uint16_t internal_port);

}  // namespace hoplark::link
