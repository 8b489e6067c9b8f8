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
// A queue's frames wait in chunks of up to this much, each a turn of its
// writer. The first chunk of a burst starts with room for twice what the
// writer took last (at least the small size), so that it seldom grows, and
// grows to a whole chunk at once; the ones after it start whole.
constexpr std::size_t kChunkBytes = 32 * 1024;
constexpr std::size_t kFirstChunkBytes = 4 * 1024;
// A datagram's frame: its WebSocket head (at most 10 bytes), tag and key.
constexpr std::size_t kDatagramFrameOverhead = 10 + 1 + 32;

}  // namespace

Outbox::Outbox(std::shared_ptr<QueueBudget> budget, std::function<void()> wake)
    : budget_(std::move(budget)), wake_(std::move(wake)) {}

Outbox::~Outbox() {
  budget_->held_ -= held_;
}

void Outbox::count(std::size_t before, std::size_t after) {
  held_ = held_ - before + after;
  budget_->held_ = budget_->held_ - before + after;
}

void Outbox::woke(bool was_empty) {
  // The writer is asleep only while the box is empty.
  if (was_empty) wake_();
}

std::vector<std::uint8_t>& Outbox::room_for(std::size_t n, Clock::time_point now) {
  if (!chunks_.empty()) {
    auto& tail = chunks_.back().bytes;
    auto cap = tail.capacity();
    if (cap - tail.size() >= n) return tail;
    if (tail.size() + n <= kChunkBytes) {
      tail.reserve(kChunkBytes);
      count(cap, tail.capacity());
      return tail;
    }
  }
  std::vector<std::uint8_t> bytes;
  if (spare_.capacity() >= n) {
    std::swap(bytes, spare_);
  } else {
    bool bursting = !chunks_.empty() || writing_ != 0;
    bytes.reserve(std::max(bursting ? kChunkBytes : std::clamp(2 * last_taken_, kFirstChunkBytes, kChunkBytes), n));
    count(0, bytes.capacity());
  }
  chunks_.push_back({std::move(bytes), now});
  return chunks_.back().bytes;
}

Outbox::Push Outbox::push_datagram(const link::RelayKey& from, std::span<const std::uint8_t> datagram,
                                   std::size_t limit, Clock::time_point now) {
  if (held_ >= limit || closed_) return Push::QueueFull;
  if (!budget_->admits(held_)) return Push::BudgetSpent;
  bool was_empty = chunks_.empty();
  link::append_relay_datagram(room_for(datagram.size() + kDatagramFrameOverhead, now), true, from, datagram);
  woke(was_empty);
  return Push::Queued;
}

void Outbox::push_notice(std::span<const std::uint8_t> frame, std::size_t limit, Clock::time_point now) {
  if (held_ >= limit + kNoticeMargin || closed_) return;
  bool was_empty = chunks_.empty();
  auto& bytes = room_for(frame.size(), now);
  bytes.insert(bytes.end(), frame.begin(), frame.end());
  woke(was_empty);
}

std::optional<Clock::time_point> Outbox::oldest() const {
  if (writing_since_) return writing_since_;
  if (!chunks_.empty()) return chunks_.front().since;
  return std::nullopt;
}

std::vector<std::uint8_t> Outbox::take() {
  if (chunks_.empty()) return {};
  auto chunk = std::move(chunks_.front());
  chunks_.erase(chunks_.begin());
  writing_ = chunk.bytes.capacity();
  writing_since_ = chunk.since;
  last_taken_ = chunk.bytes.size();
  return std::move(chunk.bytes);
}

void Outbox::written(std::vector<std::uint8_t> chunk) {
  count(writing_, 0);
  writing_ = 0;
  writing_since_.reset();
  if (closed_) return;
  // A drained queue gives its room back; while a burst goes on, a whole
  // chunk is kept for the next one.
  if (chunks_.empty()) {
    count(spare_.capacity(), 0);
    std::vector<std::uint8_t>().swap(spare_);
  } else if (spare_.capacity() == 0 && chunk.capacity() == kChunkBytes) {
    chunk.clear();
    count(0, chunk.capacity());
    spare_ = std::move(chunk);
  }
}

void Outbox::close() {
  closed_ = true;
  std::size_t dropped = spare_.capacity();
  for (const auto& c : chunks_) dropped += c.bytes.capacity();
  count(dropped, 0);
  chunks_.clear();
  std::vector<std::uint8_t>().swap(spare_);
}

std::uint64_t Hub::join(const link::RelayKey& key, std::shared_ptr<Outbox> out, Clock::time_point now) {
  auto& m = members_[key];
  if (m.out) {
    m.out->replaced = true;
    m.out->push_notice(framed(link::RelayReplaced{}), limits_.queue_bytes, now);
  }
  m.number = next_number_++;
  m.out = std::move(out);
  m.tokens = static_cast<double>(limits_.burst_bytes);
  m.refilled = now;
  m.noticed.clear();
  // Senders known to the replaced connection still send to this key.
  return m.number;
}

void Hub::leave(const link::RelayKey& key, std::uint64_t number, Clock::time_point now) {
  auto it = members_.find(key);
  if (it == members_.end() || it->second.number != number) return;
  auto senders = std::move(it->second.senders);
  members_.erase(it);
  auto gone = framed(link::RelayPeerGone{key});
  for (const auto& s : senders) {
    auto sm = members_.find(s);
    if (sm != members_.end()) sm->second.out->push_notice(gone, limits_.queue_bytes, now);
  }
}

void Hub::notify(Member& m, link::RelayLimit reason, const link::RelayKey& peer, Clock::time_point now) {
  auto& last = m.noticed[{reason, peer}];
  if (last != Clock::time_point{} && now - last < limits_.notice_interval) return;
  last = now;
  if (m.noticed.size() > 1024) m.noticed.clear();
  m.out->push_notice(framed(link::RelayLimited{reason, peer}), limits_.queue_bytes, now);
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
      m.out->push_notice(framed(link::RelayPeerGone{to}), limits_.queue_bytes, now);
    }
    return;
  }
  auto& p = peer->second;
  if (p.senders.size() < limits_.senders_remembered || p.senders.contains(from)) p.senders.insert(from);
  if (auto pushed = p.out->push_datagram(from, datagram, limits_.queue_bytes, now); pushed != Outbox::Push::Queued) {
    ++(pushed == Outbox::Push::QueueFull ? counters_.dropped_queue : counters_.dropped_budget);
    notify(m, link::RelayLimit::Queue, to, now);
    return;
  }
  ++counters_.forwarded;
  // A peer that sends back is no longer absent for the sender.
  m.noticed.erase({link::RelayLimit{}, to});
}

}  // namespace hoplark::relay
