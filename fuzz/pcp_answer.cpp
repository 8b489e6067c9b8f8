// The PCP MAP answer reader: the first 14 bytes are the request's nonce and
// internal port, the rest the gateway's answer. Any bytes are read or
// refused; a granted answer names a usable external address.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "link/portmap/pcp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 14) return 0;
  hoplark::link::PcpNonce nonce{};
  std::copy(data, data + 12, nonce.begin());
  auto port = hoplark::load_be16(data + 12);
  auto answer = hoplark::link::read_pcp_map_answer(std::span(data + 14, size - 14), nonce, port);
  if (answer && answer->result == hoplark::link::kPcpSuccess && answer->lifetime_s != 0) {
    if (answer->external.port() == 0 || answer->external.address().is_unspecified()) __builtin_trap();
    if (!std::equal(nonce.begin(), nonce.end(), data + 14 + 24)) __builtin_trap();
  }
  return 0;
}
