// Signed address records for the relay's tests and benchmarks, and a record
// source that holds one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "link/address/address_record.h"
#include "link/identity/host_key.h"
#include "relay/dns.h"

namespace hoplark::relay::relay_testing {

// A record of `key`'s stamped at `stamp_ms`, naming `relay` and, past the
// first, relays whose long names fill it up.
inline std::vector<std::uint8_t> record_for(const link::HostKey& key, std::uint64_t stamp_ms, std::string relay,
                                            std::size_t relays = 1) {
  link::AddressRecord r;
  r.id = ed25519_public_key(key.seed());
  r.stamp_ms = stamp_ms;
  r.relays = {std::move(relay)};
  for (std::size_t i = 1; i < relays; ++i)
    r.relays.push_back(fmt::format("https://{}{}.example./", std::string(200, 'r'), i));
  return link::sign_address_record(r, key).value();
}

// What a relay's zone answers from when it holds `record` for `id` alone;
// both must outlive it.
inline RecordSource holding(const link::EndpointId& id, const std::vector<std::uint8_t>& record) {
  return [&id, &record](const link::EndpointId& asked) { return asked == id ? &record : nullptr; };
}

}  // namespace hoplark::relay::relay_testing
