/*
 * Writes the 60-byte PCP MAP request for a UDP mapping and reads the gateway's MAP answer at the
 * same fixed offsets: nonce at 24, protocol at 36, internal port at 40, external port at 42,
 * external address at 44. Addresses travel as 16 bytes, IPv4 in its IPv4-mapped form, converted
 * each way by the two helpers. An answer is matched to its request by nonce, protocol and internal
 * port.
 */
#include "link/portmap/pcp.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/bytes.h"

namespace hoplark::link {

namespace {

// Version 2 is PCP; an answer carrying NAT-PMP's version 0 is refused by this check.
constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kOpMap = 1;
constexpr std::uint8_t kAnswerBit = 0x80;
// The IP protocol number of UDP, written at byte 36 and required back in the answer.
constexpr std::uint8_t kUdp = 17;

// PCP carries every address as 16 bytes, IPv4 in its IPv4-mapped form.
std::array<std::uint8_t, 16> address_bytes(const asio::ip::address& a) {
  if (a.is_v6()) return a.to_v6().to_bytes();
  std::array<std::uint8_t, 16> out{};
  if (a.is_v4()) {
    out[10] = 0xff;
    out[11] = 0xff;
    auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), out.begin() + 12);
  }
  return out;
}

asio::ip::address address_of(std::span<const std::uint8_t, 16> b) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Only the ::ffff: prefix yields an IPv4 address; any other 16 bytes, :: included, stay IPv6.
  if (std::equal(b.begin(), b.begin() + 12, std::begin(kMapped)))
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{b[12], b[13], b[14], b[15]});
  asio::ip::address_v6::bytes_type v6;
  std::copy(b.begin(), b.end(), v6.begin());
  return asio::ip::address_v6(v6);
}

}  // namespace

std::vector<std::uint8_t> write_pcp_map_request(const PcpMapRequest& request) {
  std::vector<std::uint8_t> out;
  out.reserve(kPcpMapSize);
  out.push_back(kVersion);
  out.push_back(kOpMap);
  // Byte 2 is reserved and byte 3 is the result code, both zero in a request.
  append_be16(out, 0);
  append_be32(out, request.lifetime_s);
  auto client = address_bytes(request.client);
  out.insert(out.end(), client.begin(), client.end());
  out.insert(out.end(), request.nonce.begin(), request.nonce.end());
  out.push_back(kUdp);
  // Three reserved bytes after the protocol bring the internal port to offset 40.
  out.insert(out.end(), 3, 0);
  append_be16(out, request.internal_port);
  append_be16(out, request.suggested_port);
  // No suggestion is the all-zero IPv4-mapped address of the client's family.
  auto suggested = address_bytes(request.suggested_address.is_unspecified() && request.client.is_v4()
                                     ? asio::ip::address(asio::ip::address_v4::any())
                                     : request.suggested_address);
  out.insert(out.end(), suggested.begin(), suggested.end());
  return out;
}

Result<PcpMapAnswer> read_pcp_map_answer(std::span<const std::uint8_t> bytes, const PcpNonce& nonce,
                                         std::uint16_t internal_port) {
  // An unsupported-version answer may be as short as a header, so the
  // version is looked at first.
  if (bytes.size() < 4) return fail(fmt::format("a PCP answer of {} bytes is too short", bytes.size()));
  if (bytes[0] != kVersion) return fail(fmt::format("a PCP answer of version {}", bytes[0]));
  if (bytes[1] != (kAnswerBit | kOpMap)) return fail(fmt::format("a PCP answer with opcode {:#04x}", bytes[1]));
  // A MAP answer has at least its 60 bytes of fields, at most 1100, and options only in whole
  // 4-byte words: 64 bytes pass, 62 do not.
  if (bytes.size() < kPcpMapSize || bytes.size() > kPcpMaxSize || bytes.size() % 4 != 0)
    return fail(fmt::format("a PCP answer of {} bytes is not a MAP answer", bytes.size()));
  PcpMapAnswer answer;
  answer.result = bytes[3];
  answer.lifetime_s = load_be32(bytes.data() + 4);
  answer.epoch_s = load_be32(bytes.data() + 8);
  // The nonce sits at bytes 24 to 35 in answer and request alike; a mismatch means the answer is
  // to some other request.
  if (!std::equal(nonce.begin(), nonce.end(), bytes.begin() + 24))
    return fail("a PCP answer for another request (its nonce differs)");
  if (bytes[36] != kUdp) return fail(fmt::format("a PCP answer for protocol {}", bytes[36]));
  if (load_be16(bytes.data() + 40) != internal_port)
    return fail(fmt::format("a PCP answer for internal port {}", load_be16(bytes.data() + 40)));
  // A gateway refusal is returned as an answer so the caller can act on its code; its external
  // endpoint stays default.
  if (answer.result != kPcpSuccess) return answer;
  auto address = address_of(std::span<const std::uint8_t, 16>(bytes.data() + 44, 16));
  std::uint16_t port = load_be16(bytes.data() + 42);
  // An answer of lifetime zero confirms a deletion and may carry no port or address; any other
  // must name both.
  if (answer.lifetime_s != 0 && (port == 0 || address.is_unspecified()))
    return fail("a PCP answer maps to no external address");
  answer.external = asio::ip::udp::endpoint(address, port);
  return answer;
}

// Result codes 0 to 13 get words; others print as "result N".
std::string pcp_result_text(std::uint8_t result) {
  switch (result) {
    case 0:
      return "success";
    case 1:
      return "unsupported version";
    case 2:
      return "not authorized";
    case 3:
      return "malformed request";
    case 4:
      return "unsupported opcode";
    case 5:
      return "unsupported option";
    case 6:
      return "malformed option";
    case 7:
      return "network failure";
    case 8:
      return "no resources";
    case 9:
      return "unsupported protocol";
    case 10:
      return "user exceeded quota";
    case 11:
      return "cannot provide external";
    case 12:
      return "address mismatch";
    case 13:
      return "excessive remote peers";
    default:
      return fmt::format("result {}", result);
  }
}

}  // namespace hoplark::link
