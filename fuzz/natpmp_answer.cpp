// The NAT-PMP answer reader: the first byte picks the request answered (its
// low bit: the external address or a UDP mapping), the next two are the
// internal port asked for, the rest the gateway's answer. Any bytes are read
// or refused; what is read answers that request, and a granted mapping read
// makes a usable external address or is refused.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "link/portmap/natpmp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hoplark::link;
  if (size < 3) return 0;
  const std::uint8_t opcode = (data[0] & 1) ? kNatPmpOpMapUdp : kNatPmpOpAddress;
  const auto port = hoplark::load_be16(data + 1);
  auto answer = read_natpmp_answer(std::span(data + 3, size - 3), opcode, port);
  if (!answer) return 0;
  if (answer->opcode != opcode || data[3] != 0 || data[4] != (0x80 | opcode)) __builtin_trap();
  if (answer->result != kNatPmpSuccess) return 0;
  if (opcode == kNatPmpOpMapUdp) {
    if (answer->internal_port != port) __builtin_trap();
    NatPmpAnswer address;
    address.opcode = kNatPmpOpAddress;
    address.address = {198, 51, 100, 20};
    if (auto m = natpmp_mapping(address, *answer)) {
      if (m->external.port() == 0 || m->lifetime.count() == 0) __builtin_trap();
    }
  } else {
    NatPmpAnswer mapping;
    mapping.opcode = kNatPmpOpMapUdp;
    mapping.external_port = 40000;
    mapping.lifetime_s = 60;
    if (auto m = natpmp_mapping(*answer, mapping)) {
      auto a = m->external.address().to_v4();
      if (a.is_unspecified() || a.is_multicast() || a.is_loopback()) __builtin_trap();
    }
  }
  return 0;
}
