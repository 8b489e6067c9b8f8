// Senders joined to a relay hub, each with a key and an outbox of its own,
// for the benches that send through the hub to one member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/clock.h"
#include "relay/hub.h"

namespace bench {

struct HubSender {
  hoplark::link::RelayKey key{};
  std::shared_ptr<hoplark::relay::Outbox> out;
  std::uint64_t number = 0;
};

// `count` senders (fewer than 2^24), joined to `hub` at `now` from one
// address; none has the all-zero key.
inline std::vector<HubSender> join_senders(hoplark::relay::Hub& hub, std::size_t count, hoplark::MonoTime now) {
  std::vector<HubSender> senders(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto& s = senders[i];
    s.key[0] = 1;
    s.key[1] = static_cast<std::uint8_t>(i >> 16);
    s.key[2] = static_cast<std::uint8_t>(i >> 8);
    s.key[3] = static_cast<std::uint8_t>(i);
    s.out = hub.outbox(asio::ip::make_address("10.0.1.1"), [] {});
    s.number = hub.join(s.key, s.out, now);
  }
  return senders;
}

}  // namespace bench
