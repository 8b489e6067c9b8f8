/*
 * Joins the fields of an external-address answer and a UDP-mapping answer into one MappingAnswer,
 * checking kinds, result codes, the internal port, the granted port and lifetime, then the
 * external address, in that order; the first failed check is the refusal returned.
 */
#include "link/portmap/natpmp_answer.h"

#include <fmt/format.h>

namespace hoplark::link {

Result<MappingAnswer> read_natpmp_answer(const NatPmpFields& address, const NatPmpFields& mapping,
                                         std::uint16_t internal_port) {
  if (address.type != kNatPmpAddressAnswer)
    return fail(fmt::format("a NAT-PMP answer of type {} where the external address was asked", address.type));
  if (mapping.type != kNatPmpUdpAnswer)
    return fail(fmt::format("a NAT-PMP answer of type {} where a UDP mapping was asked", mapping.type));
  for (const auto* a : {&address, &mapping})
    if (a->result != 0) return fail(fmt::format("a NAT-PMP answer with result code {}", a->result));
  // The mapping must be for the port asked about; an answer for another port is refused.
  if (mapping.private_port != internal_port)
    return fail(fmt::format("a NAT-PMP answer for internal port {}", mapping.private_port));
  if (mapping.public_port == 0 || mapping.lifetime == 0) return fail("a NAT-PMP answer that maps nothing");
  asio::ip::address_v4 external(address.address);
  if (external.is_unspecified() || external.is_multicast() || external.is_loopback() ||
      external == asio::ip::address_v4::broadcast())
    return fail(fmt::format("a NAT-PMP answer with external address {}", external.to_string()));
  MappingAnswer out;
  out.external = asio::ip::udp::endpoint(external, mapping.public_port);
  out.lifetime = std::chrono::seconds(mapping.lifetime);
  // The later of the two answers tells the gateway's epoch.
  out.epoch = mapping.epoch;
  return out;
}

}  // namespace hoplark::link
