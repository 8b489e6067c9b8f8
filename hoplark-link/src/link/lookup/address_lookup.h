// Looking a peer's address record up by its id: over HTTPS on the relays and
// through DNS in their zones at once, keeping the newest record that
// verifies, whichever way it came.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "link/address/address_record.h"
#include "link/address/reach.h"
#include "link/relay/relay_client.h"

namespace hoplark::link {

// One answer to a lookup: where it came from ("https://relay./" or
// "dns _hoplark...."), and the record's bytes or why there are none.
struct LookupAnswer {
  std::string from;
  Result<std::vector<std::uint8_t>> bytes;
};

struct FoundRecord {
  std::vector<std::uint8_t> bytes;
  AddressRecord record;
  std::string from;
};

using LookupLog = std::function<void(const std::string& line)>;

// Of the answers, the newest record that verifies for `id`; every answer
// that is refused (a forged, foreign, future or unreadable record, or one
// older than the record kept) is logged with the reason.
std::optional<FoundRecord> choose_address_record(const std::vector<LookupAnswer>& answers, const EndpointId& id,
                                                 std::uint64_t now_ms, const LookupLog& log);

// Asks every relay over HTTPS (when `settings.https`) and every zone through
// DNS (when `settings.dns`) at once and chooses among the answers; a way that
// finds nothing or fails is logged and the others still count.
asio::awaitable<std::optional<FoundRecord>> look_up_address_record(EndpointId id, AddressLookupSettings settings,
                                                                   std::vector<RelayTarget> relays, LookupLog log);

}  // namespace hoplark::link
