// The relay hub's cost per datagram forwarded, on one thread with no I/O:
// senders taking turns to one member, as many as it remembers, one more,
// and many more, so that each datagram comes from a sender it remembers or
// from one that takes the place of the sender heard from longest ago. The
// member's queue is written out as it fills, as its writer would.
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "hub_senders.h"
#include "relay/hub.h"
#include "timing.h"

namespace {

using namespace hoplark;
using namespace std::chrono_literals;

// Nanoseconds a datagram costs with `senders` taking turns to one member.
double ns_per_datagram(std::size_t senders) {
  relay::RelayLimits limits;
  limits.rate_bytes_per_second = 1ull << 40;
  limits.burst_bytes = 1ull << 40;
  relay::Hub hub(limits);
  const auto now = MonoTime{} + 1h;
  auto member = hub.outbox(asio::ip::make_address("10.0.0.1"), [] {});
  const link::RelayKey to{};
  hub.join(to, member, now);
  const auto all = bench::join_senders(hub, senders, now);
  const std::vector<std::uint8_t> d(64, 7);
  constexpr std::size_t kRound = 64 * 1024;
  std::size_t next = 0;
  auto per_second = bench::rate(kRound, [&] {
    for (std::size_t i = 0; i < kRound; ++i) {
      const auto& s = all[next];
      next = next + 1 == all.size() ? 0 : next + 1;
      hub.send(s.key, s.number, to, d, now);
      if (i % 256 == 255)
        while (!member->empty()) member->written(member->take());
    }
    return hub.counters().forwarded;
  });
  return 1e9 / per_second;
}

}  // namespace

int main() {
  const relay::RelayLimits limits;
  const auto remembered = limits.senders_remembered;
  fmt::print("a datagram through the hub to one member, senders taking turns (it remembers {}):\n", remembered);
  for (std::size_t senders : {std::size_t{16}, remembered, remembered + 1, 2 * remembered, 16 * remembered})
    fmt::print("  {:6} senders: {:6.0f} ns a datagram\n", senders, ns_per_datagram(senders));
  return 0;
}
