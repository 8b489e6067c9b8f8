/*
 * Builds the two NAT-PMP requests as fixed byte arrays and reads the gateway's answers back,
 * checking version, opcode and size before any field is used. An address answer and a mapping
 * answer, each read by read_natpmp_answer, are then joined by natpmp_mapping into one
 * MappingAnswer: the external address from the first, the port, lifetime and epoch from the
 * second. natpmp_result_text puts a result code into words for the refusals natpmp_mapping
 * returns.
 */
#include "link/portmap/natpmp.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes.h"

namespace hoplark::link {

namespace {

// Version 0 marks NAT-PMP; read_natpmp_answer refuses an answer of any other version.
constexpr std::uint8_t kVersion = 0;
// An answer's opcode byte is its request's opcode with this bit set: 0 becomes 128, 1 becomes 129.
constexpr std::uint8_t kAnswerBit = 0x80;

}  // namespace

std::array<std::uint8_t, kNatPmpAddressRequestSize> write_natpmp_address_request() {
  return {kVersion, kNatPmpOpAddress};
}

std::array<std::uint8_t, kNatPmpMapRequestSize> write_natpmp_map_request(std::uint16_t internal_port,
                                                                         std::uint16_t suggested_port,
                                                                         std::uint32_t lifetime_s) {
  std::array<std::uint8_t, kNatPmpMapRequestSize> out{};
  out[0] = kVersion;
  out[1] = kNatPmpOpMapUdp;
  // Bytes 2 and 3 are reserved and stay zero.
  store_be16(out.data() + 4, internal_port);
  store_be16(out.data() + 6, suggested_port);
  // Multi-byte fields are big-endian: a lifetime of 7200 seconds goes into bytes 8 to 11 as 00 00
  // 1c 20.
  store_be32(out.data() + 8, lifetime_s);
  return out;
}

Result<NatPmpAnswer> read_natpmp_answer(std::span<const std::uint8_t> bytes, std::uint8_t opcode,
                                        std::uint16_t internal_port) {
  // The version comes first: a gateway that speaks only PCP may answer with
  // a header of its own version and nothing we could read further.
  if (bytes.size() < 2) return fail(fmt::format("a NAT-PMP answer of {} bytes is too short", bytes.size()));
  if (bytes[0] != kVersion) return fail(fmt::format("a NAT-PMP answer of version {}", bytes[0]));
  if (bytes[1] != (kAnswerBit | opcode)) return fail(fmt::format("a NAT-PMP answer with opcode {}", bytes[1]));
  // The size due once the head is read: 12 bytes for an address answer, 16 for a mapping answer.
  const std::size_t full = opcode == kNatPmpOpAddress ? kNatPmpAddressAnswerSize : kNatPmpMapAnswerSize;
  // Fewer than the 8 head bytes cannot carry the result code and epoch read next.
  if (bytes.size() < kNatPmpHeadSize)
    return fail(fmt::format("a NAT-PMP answer of {} bytes is too short", bytes.size()));
  NatPmpAnswer answer;
  answer.opcode = opcode;
  answer.result = load_be16(bytes.data() + 2);
  answer.epoch = load_be32(bytes.data() + 4);
  // A refusal may stop after the head; anything else has the answer's size.
  const bool head_only = answer.result != kNatPmpSuccess && bytes.size() == kNatPmpHeadSize;
  // Example: an 8-byte refusal to a mapping request passes as head_only, while a 12-byte success
  // to it fails because 16 were due.
  if (!head_only && bytes.size() != full)
    return fail(fmt::format("a NAT-PMP answer of {} bytes where {} were due", bytes.size(), full));
  if (head_only) return answer;
  if (opcode == kNatPmpOpAddress) {
    // Bytes 8 to 11 hold the external address in network order and are copied as they come.
    std::copy(bytes.begin() + 8, bytes.begin() + 12, answer.address.begin());
  } else {
    answer.internal_port = load_be16(bytes.data() + 8);
    answer.external_port = load_be16(bytes.data() + 10);
    answer.lifetime_s = load_be32(bytes.data() + 12);
    // A mapping answer naming another internal port is refused rather than taken for this
    // request's.
    if (answer.internal_port != internal_port)
      return fail(fmt::format("a NAT-PMP answer for internal port {}", answer.internal_port));
  }
  return answer;
}

// Result codes 0 to 5 get words; any other is shown by number, such as "result 9".
std::string natpmp_result_text(std::uint16_t result) {
  switch (result) {
    case 0:
      return "success";
    case 1:
      return "unsupported version";
    case 2:
      return "not authorized or refused";
    case 3:
      return "network failure";
    case 4:
      return "out of resources";
    case 5:
      return "unsupported opcode";
    default:
      return fmt::format("result {}", result);
  }
}

Result<MappingAnswer> natpmp_mapping(const NatPmpAnswer& address, const NatPmpAnswer& mapping) {
  // Each answer must be of the kind its argument stands for, so swapped arguments are refused
  // before any field is used.
  if (address.opcode != kNatPmpOpAddress || mapping.opcode != kNatPmpOpMapUdp)
    return fail("NAT-PMP answers of the wrong kinds");
  // The address answer is checked first; a refusal in either one names its result code in words.
  for (const auto* a : {&address, &mapping})
    if (a->result != kNatPmpSuccess) return fail(fmt::format("the gateway refuses: {}", natpmp_result_text(a->result)));
  // A zero port or zero lifetime grants no mapping, even when the result code is success.
  if (mapping.external_port == 0 || mapping.lifetime_s == 0) return fail("a NAT-PMP answer that maps nothing");
  asio::ip::address_v4 external(address.address);
  if (external.is_unspecified() || external.is_multicast() || external.is_loopback() ||
      external == asio::ip::address_v4::broadcast())
    return fail(fmt::format("a NAT-PMP answer with external address {}", external.to_string()));
  MappingAnswer out;
  out.external = asio::ip::udp::endpoint(external, mapping.external_port);
  out.lifetime = std::chrono::seconds(mapping.lifetime_s);
  // The later of the two answers tells the gateway's epoch.
  out.epoch = mapping.epoch;
  return out;
}

}  // namespace hoplark::link
