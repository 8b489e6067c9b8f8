#include "relay/hub.h"

#include <algorithm>

#include "link/relay/websocket.h"

namespace hoplark::relay {
namespace {

// Frames leave the relay as unmasked WebSocket binary messages.
std::vector<std::uint8_t> framed(const link::RelayFrame& f) {
  return link::websocket_frame(link::WsOpcode::Binary, link::write_relay_frame(f));
}

// Room for a few notices past the limit.
constexpr std::size_t kNoticeMargin = 4096;

}  // namespace

void Outbox::woke(bool was_empty) {
  // The writer is asleep only while the box is empty.
  if (was_empty) wake_();
}

bool Outbox::push_datagram(const link::RelayKey& from, std::span<const std::uint8_t> datagram, std::size_t limit) {
  if (bytes_.size() >= limit) return false;
  bool was_empty = bytes_.empty();
  link::append_relay_datagram(bytes_, true, from, datagram);
  woke(was_empty);
  return true;
}

void Outbox::push_notice(std::span<const std::uint8_t> frame, std::size_t limit) {
  if (bytes_.size() >= limit + kNoticeMargin) return;
  bool was_empty = bytes_.empty();
  bytes_.insert(bytes_.end(), frame.begin(), frame.end());
  woke(was_empty);
}

std::vector<std::uint8_t> Outbox::take(std::vector<std::uint8_t> spent) {
  spent.clear();
  std::swap(spent, bytes_);
  return spent;
}

std::uint64_t Hub::join(const link::RelayKey& key, std::shared_ptr<Outbox> out, Clock::time_point now) {
  auto& m = members_[key];
  if (m.out) {
    m.out->replaced = true;
    m.out->push_notice(framed(link::RelayReplaced{}), limits_.queue_bytes);
  }
  m.number = next_number_++;
  m.out = std::move(out);
  m.tokens = static_cast<double>(limits_.burst_bytes);
  m.refilled = now;
  m.noticed.clear();
  // Senders known to the replaced connection still send to this key.
  return m.number;
}

void Hub::leave(const link::RelayKey& key, std::uint64_t number) {
  auto it = members_.find(key);
  if (it == members_.end() || it->second.number != number) return;
  auto senders = std::move(it->second.senders);
  members_.erase(it);
  auto gone = framed(link::RelayPeerGone{key});
  for (const auto& s : senders) {
    auto sm = members_.find(s);
    if (sm != members_.end()) sm->second.out->push_notice(gone, limits_.queue_bytes);
  }
}

void Hub::notify(Member& m, link::RelayLimit reason, const link::RelayKey& peer, Clock::time_point now) {
  auto& last = m.noticed[{reason, peer}];
  if (last != Clock::time_point{} && now - last < limits_.notice_interval) return;
  last = now;
  if (m.noticed.size() > 1024) m.noticed.clear();
  m.out->push_notice(framed(link::RelayLimited{reason, peer}), limits_.queue_bytes);
}

void Hub::send(const link::RelayKey& from, std::uint64_t number, const link::RelayKey& to,
               std::span<const std::uint8_t> datagram, Clock::time_point now) {
  auto it = members_.find(from);
  if (it == members_.end() || it->second.number != number) return;
  auto& m = it->second;
  if (datagram.size() > limits_.max_datagram) {
    ++counters_.dropped_size;
    notify(m, link::RelayLimit::Size, to, now);
    return;
  }
  auto elapsed = std::chrono::duration<double>(now - m.refilled).count();
  m.refilled = now;
  m.tokens = std::min(static_cast<double>(limits_.burst_bytes),
                      m.tokens + elapsed * static_cast<double>(limits_.rate_bytes_per_second));
  auto cost = static_cast<double>(datagram.size());
  if (m.tokens < cost) {
    ++counters_.dropped_rate;
    notify(m, link::RelayLimit::Rate, to, now);
    return;
  }
  m.tokens -= cost;
  auto peer = members_.find(to);
  if (peer == members_.end()) {
    ++counters_.dropped_absent;
    // The sender learns that the peer is not here, at most once an interval.
    auto& last = m.noticed[{link::RelayLimit{}, to}];
    if (last == Clock::time_point{} || now - last >= limits_.notice_interval) {
      last = now;
      m.out->push_notice(framed(link::RelayPeerGone{to}), limits_.queue_bytes);
    }
    return;
  }
  auto& p = peer->second;
  if (p.senders.size() < limits_.senders_remembered || p.senders.contains(from)) p.senders.insert(from);
  if (!p.out->push_datagram(from, datagram, limits_.queue_bytes)) {
    ++counters_.dropped_queue;
    notify(m, link::RelayLimit::Queue, to, now);
    return;
  }
  ++counters_.forwarded;
  // A peer that sends back is no longer absent for the sender.
  m.noticed.erase({link::RelayLimit{}, to});
}

}  // namespace hoplark::relay
