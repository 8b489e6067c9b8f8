// NAT-PMP (RFC 6886), PCP's version 0: the bytes of the two requests we send
// (the external address, and a UDP mapping) and a strict reader of the
// gateway's fixed-size answers. The socket work lives with the gateway client.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "link/portmap/port_mapping.h"

namespace hoplark::link {

inline constexpr std::size_t kNatPmpAddressRequestSize = 2;
inline constexpr std::size_t kNatPmpMapRequestSize = 12;
// An answer's common head (version, opcode, result code, epoch), all that a
// refusal needs to carry; then the full sizes of the two answers we read.
inline constexpr std::size_t kNatPmpHeadSize = 8;
inline constexpr std::size_t kNatPmpAddressAnswerSize = 12;
inline constexpr std::size_t kNatPmpMapAnswerSize = 16;

// Requests by opcode; an answer's opcode is its request's plus 128.
inline constexpr std::uint8_t kNatPmpOpAddress = 0;
inline constexpr std::uint8_t kNatPmpOpMapUdp = 1;

std::array<std::uint8_t, kNatPmpAddressRequestSize> write_natpmp_address_request();
// A zero lifetime with a zero suggested port deletes the mapping.
std::array<std::uint8_t, kNatPmpMapRequestSize> write_natpmp_map_request(std::uint16_t internal_port,
                                                                         std::uint16_t suggested_port,
                                                                         std::uint32_t lifetime_s);

// Result codes the client tells apart.
enum : std::uint16_t { kNatPmpSuccess = 0, kNatPmpUnsupportedVersion = 1 };

// One answer as read. A refusal (result other than kNatPmpSuccess) carries
// only the head's fields.
struct NatPmpAnswer {
  std::uint8_t opcode = 0;  // of the request it answers
  std::uint16_t result = 0;
  std::uint32_t epoch = 0;
  std::array<std::uint8_t, 4> address{};  // address answers, network order
  std::uint16_t internal_port = 0;        // mapping answers
  std::uint16_t external_port = 0;
  std::uint32_t lifetime_s = 0;
};

// Reads an answer to a request with opcode `opcode`: "a NAT-PMP answer ..."
// refusals for anything else (another version or opcode, a wrong size, a
// mapping answer for another internal port).
Result<NatPmpAnswer> read_natpmp_answer(std::span<const std::uint8_t> bytes, std::uint8_t opcode,
                                        std::uint16_t internal_port);

// "not authorized or refused" and the like, for a result code.
std::string natpmp_result_text(std::uint16_t result);

// The mapping that a granted address answer and a granted mapping answer
// give together: refused when it maps nothing or the external address is not
// one a peer could reach.
Result<MappingAnswer> natpmp_mapping(const NatPmpAnswer& address, const NatPmpAnswer& mapping);

}  // namespace hoplark::link
