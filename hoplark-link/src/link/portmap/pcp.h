// The Port Control Protocol's MAP request and answer (RFC 6887): the bytes
// of one request for a UDP mapping and a strict reader of the gateway's
// answer. The socket work lives with the gateway client.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.h"

namespace hoplark::link {

// The gateway's PCP (and NAT-PMP) port.
inline constexpr std::uint16_t kPcpServerPort = 5351;
inline constexpr std::size_t kPcpMapSize = 60;
// Answers are at most this long (RFC 6887, 7.).
inline constexpr std::size_t kPcpMaxSize = 1100;

using PcpNonce = std::array<std::uint8_t, 12>;

struct PcpMapRequest {
  PcpNonce nonce{};
  // The client's own address on the link to the gateway.
  asio::ip::address client;
  std::uint16_t internal_port = 0;
  // Zero lifetime deletes the mapping.
  std::uint32_t lifetime_s = 0;
  // What we had before, so that a renewal keeps the same external port.
  std::uint16_t suggested_port = 0;
  asio::ip::address suggested_address;
};

// A MAP request for UDP, 60 bytes.
std::vector<std::uint8_t> write_pcp_map_request(const PcpMapRequest& request);

// PCP result codes the client acts on.
enum : std::uint8_t { kPcpSuccess = 0, kPcpUnsupportedVersion = 1 };

struct PcpMapAnswer {
  std::uint8_t result = 0;
  std::uint32_t lifetime_s = 0;
  std::uint32_t epoch_s = 0;
  asio::ip::udp::endpoint external;
};

// Reads an answer to the MAP request with this nonce for this internal
// port: "a PCP answer ..." refusals for anything else. A refusal from the
// gateway is an answer with a result code other than kPcpSuccess.
Result<PcpMapAnswer> read_pcp_map_answer(std::span<const std::uint8_t> bytes, const PcpNonce& nonce,
                                         std::uint16_t internal_port);

// "not authorized" and the like, for a result code.
std::string pcp_result_text(std::uint8_t result);

}  // namespace hoplark::link
