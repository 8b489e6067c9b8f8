// The relay's DNS answers: any message over UDP or TCP is answered or
// ignored; an answer is a response with the question's id, and one over UDP
// fits the largest datagram the relay sends.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "link/address/address_record.h"
#include "relay/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hoplark;
  static const relay::DnsZone zone = relay::DnsZone::make({"ids.relay.test.", 30}).value();
  // One id holds a record as large as records get, so answers can be long.
  static const std::vector<std::uint8_t> held(link::kAddressRecordMaxSize, 0x5a);
  static const relay::RecordSource records = [](const link::EndpointId& id) -> const std::vector<std::uint8_t>* {
    return id[0] == 0 ? &held : nullptr;
  };
  std::span<const std::uint8_t> query(data, size);
  for (auto transport : {relay::DnsTransport::Udp, relay::DnsTransport::Tcp}) {
    auto answer = relay::answer_dns_query(query, zone, records, transport);
    if (!answer) continue;
    if (answer->size() < 12 || (*answer)[0] != data[0] || (*answer)[1] != data[1]) __builtin_trap();
    if (((*answer)[2] & 0x80) == 0) __builtin_trap();
    if (transport == relay::DnsTransport::Udp && answer->size() > relay::kDnsUdpMax) __builtin_trap();
    if (answer->size() > 65535) __builtin_trap();
  }
  return 0;
}
