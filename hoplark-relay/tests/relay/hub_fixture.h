// What the hub's tests share: keys and addresses by number, a switchboard of
// members on a controlled clock, limits without floors or shares, and a
// queue's frames read back as messages.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/address/reach.h"
#include "link/relay/relay_frames.h"
#include "link/relay/websocket.h"
#include "relay/hub.h"
#include "relay/server.h"

namespace hoplark::relay::hub_fixture {

using namespace std::chrono_literals;

// A queue's frames wait in chunks of this much.
constexpr std::size_t kChunk = 32 * 1024;
// A full datagram's frame: its WebSocket head, tag and key.
constexpr std::size_t kFrame = link::kMaxUdpPayload + 4 + 1 + 32;

inline link::RelayKey hub_key(std::uint8_t n) {
  link::RelayKey k{};
  k.fill(n);
  return k;
}

inline asio::ip::address address(const char* text) {
  return asio::ip::make_address(text);
}

// Members whose queues nobody writes until the test takes from them; each
// connects from 10.0.0.<n> unless the test says otherwise.
struct Switchboard {
  explicit Switchboard(RelayLimits limits) : hub(limits) {}
  std::shared_ptr<Outbox> join(std::uint8_t n, const char* from = nullptr) {
    auto out = hub.outbox(address(from ? from : fmt_address(n).c_str()), [] {});
    numbers[n] = hub.join(hub_key(n), out, now);
    return out;
  }
  static std::string fmt_address(std::uint8_t n) { return "10.0.0." + std::to_string(n); }
  // Sends `count` full datagrams from `from` to `to`.
  void send(std::uint8_t from, std::uint8_t to, int count) {
    const std::vector<std::uint8_t> d(link::kMaxUdpPayload, 7);
    for (int i = 0; i < count; ++i) {
      hub.send(hub_key(from), numbers[from], hub_key(to), d, now);
      peak = std::max(peak, hub.budget().held());
    }
  }
  // Writes everything the queue holds.
  static void drain(Outbox& out) {
    while (!out.empty()) out.written(out.take());
  }
  Hub hub;
  std::map<std::uint8_t, std::uint64_t> numbers;
  MonoTime now = MonoTime{} + 1h;
  std::size_t peak = 0;
};

// Limits without floors or shares unless a test sets them, and no rate.
inline RelayLimits limits_of(std::size_t queue, std::size_t total) {
  RelayLimits l;
  l.queue_bytes = queue;
  l.total_queue_bytes = total;
  l.queue_floor_bytes = 0;
  l.source_queue_bytes = total;
  l.site_queue_bytes = total;
  l.rate_bytes_per_second = 1ull << 40;
  l.burst_bytes = 1ull << 40;
  // Floors are set aside for this many queues, more than any test opens.
  l.queues = 64;
  return l;
}

// What a datagram's frame reserves in a queue: its longest head, tag and key.
constexpr std::size_t kReserved = 10 + 1 + 32;

// Everything the queue holds, written out and read back as messages.
inline std::vector<link::WsMessage> written_out(Outbox& out) {
  std::vector<std::uint8_t> all;
  while (!out.empty()) {
    auto chunk = out.take();
    all.insert(all.end(), chunk.begin(), chunk.end());
    out.written(std::move(chunk));
  }
  link::WsReader reader(link::WsReader::Role::Client, 4096);
  reader.feed(all);
  std::vector<link::WsMessage> messages;
  for (auto m = reader.next(); m && *m; m = reader.next()) messages.push_back(std::move(**m));
  return messages;
}

}  // namespace hoplark::relay::hub_fixture
