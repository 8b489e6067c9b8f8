// Address records in DNS: the name a host's record lives under in a relay's
// zone, and the record split over a TXT record's strings and read back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "link/address/address.h"

namespace hoplark::link {

// The first label of every record name, so the zone's other names can never
// be mistaken for an id.
inline constexpr std::string_view kDnsRecordLabel = "_hoplark";
// One TXT string holds at most this many bytes.
inline constexpr std::size_t kTxtStringMax = 255;

// An id as one DNS label: base32 (RFC 4648 alphabet) in lower case without
// padding, 52 characters.
std::string id_label(const EndpointId& id);
// The id a label names; case does not matter, anything else must be exact.
std::optional<EndpointId> id_from_label(std::string_view label);

// "_hoplark.<id label>.<zone>", without a final full stop.
std::string dns_record_name(const EndpointId& id, std::string_view zone);

// The record's bytes cut into TXT strings.
std::vector<std::string> record_txt_strings(std::span<const std::uint8_t> record);

// One TXT record's strings joined back into a record's bytes, refused when
// they could not be a record: empty, or longer than any record can be. The
// bytes are then checked like a record from anywhere else.
Result<std::vector<std::uint8_t>> record_from_txt(const std::vector<std::string>& strings);

}  // namespace hoplark::link
