// The address record: how a host can be reached (the relays it keeps a
// connection to and any public address it knows), stamped with the time it was
// made and signed with the host key. Relays store it under the host's id;
// phones look it up there and keep the newest one that verifies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "link/address/address.h"
#include "link/identity/host_key.h"

namespace hoplark::link {

// The largest encoded record, signature included.
inline constexpr std::size_t kAddressRecordMaxSize = 1024;
inline constexpr std::size_t kAddressRecordMaxRelays = 4;
inline constexpr std::size_t kAddressRecordMaxAddresses = 8;
inline constexpr std::size_t kAddressRecordSignatureSize = 64;
// How far ahead of a reader's clock a record's stamp may be (clock skew).
inline constexpr std::chrono::minutes kAddressRecordMaxAhead{10};

struct AddressRecord {
  EndpointId id{};
  // Milliseconds since 1970 when the host made the record.
  std::uint64_t stamp_ms = 0;
  // Relay URL texts in their canonical form ("https://host./").
  std::vector<std::string> relays;
  std::vector<asio::ip::udp::endpoint> addresses;

  friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

// The canonical encoding, signed with the key (whose public key must be the
// record's id): refused when a field is outside its limits.
Result<std::vector<std::uint8_t>> sign_address_record(const AddressRecord& record, const HostKey& key);

// Reads an encoded record strictly and checks its signature against the id
// it names: "an address record ..." refusals for anything else.
Result<AddressRecord> read_address_record(std::span<const std::uint8_t> bytes);

// One address as records and path messages both carry it: 4 or 6, the
// address's bytes, then the port in network order.
void put_endpoint(std::vector<std::uint8_t>& out, const asio::ip::udp::endpoint& ep);

// The same, for a record that must belong to `id` and must not be stamped
// later than `now_ms` plus kAddressRecordMaxAhead.
Result<AddressRecord> verify_address_record(std::span<const std::uint8_t> bytes, const EndpointId& id,
                                            std::uint64_t now_ms);

// Whether a record that arrives may replace the one held: only a strictly
// newer stamp does; the same bytes again are accepted as a repeat.
enum class RecordReplace { Newer, Repeat, Older };
RecordReplace compare_address_records(std::span<const std::uint8_t> held, std::span<const std::uint8_t> arriving);

// Of several records for one id, the index of the newest valid one.
std::optional<std::size_t> newest_address_record(const std::vector<std::vector<std::uint8_t>>& candidates,
                                                 const EndpointId& id, std::uint64_t now_ms);

}  // namespace hoplark::link
