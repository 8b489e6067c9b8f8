#include "relay/hub.h"

#include <algorithm>
#include <utility>

#include "link/relay/websocket.h"
#include "relay/admission.h"

namespace hoplark::relay {
namespace {

// Frames leave the relay as unmasked WebSocket binary messages.
std::vector<std::uint8_t> framed(const link::RelayFrame& f) {
  return link::websocket_frame(link::WsOpcode::Binary, link::write_relay_frame(f));
}

// A queue's frames wait in chunks of up to this much, each a turn of its
// writer. The first chunk of a burst starts with room for twice what the
// writer took last (at least the small size), so that it seldom grows, and
// grows towards a whole chunk; the ones after it start whole. Each is
// reserved only as far as the queue is admitted to hold it.
constexpr std::size_t kChunkBytes = QueueBudget::kWriteChunkMax;
constexpr std::size_t kFirstChunkBytes = 4 * 1024;
// A datagram's frame: its WebSocket head (at most 10 bytes), tag and key.
constexpr std::size_t kDatagramFrameOverhead = 10 + 1 + 32;
// A pong: a control frame's head and at most 125 bytes of payload. The
// last words (a replaced notice, a close frame with its short reason) are
// no larger each, and a connection hears each once.
constexpr std::size_t kPongBytes = 2 + 125;
static_assert(2 * kPongBytes <= QueueBudget::kLastWordsMax);
// What a tree node holds beside its value: its colour and three links.
constexpr std::size_t kTreeNodeHead = 4 * sizeof(void*);

}  // namespace

QueueBudget::QueueBudget(const RelayLimits& limits)
    : queue_limit_(limits.queue_bytes),
      floor_(limits.queue_floor_bytes),
      source_limit_(limits.source_queue_bytes),
      site_limit_(limits.site_queue_bytes),
      floors_left_(limits.queues) {
  // The floors of every queue the relay allows are set aside first: what is
  // left above them is all any queue may hold beyond its floor.
  auto floors = limits.queues > 0 && floor_ > limits.total_queue_bytes / limits.queues ? limits.total_queue_bytes
                                                                                       : floor_ * limits.queues;
  above_floors_.limit = limits.total_queue_bytes - std::min(floors, limits.total_queue_bytes);
}

std::size_t QueueBudget::held_by_source(const asio::ip::address& from) const {
  auto it = sources_.find(source_of(from));
  return it == sources_.end() ? 0 : it->second.held;
}

std::size_t QueueBudget::held_by_site(const asio::ip::address& from) const {
  auto it = sites_.find(site_of(from));
  return it == sites_.end() ? 0 : it->second.held;
}

QueueBudget::Share* QueueBudget::join(std::map<std::string, Share>& shares, const std::string& key, std::size_t limit) {
  auto& share = shares[key];
  share.limit = limit;
  ++share.queues;
  return &share;
}

void QueueBudget::leave(std::map<std::string, Share>& shares, const std::string& key) {
  auto it = shares.find(key);
  if (--it->second.queues == 0) shares.erase(it);
}

Outbox::Outbox(std::shared_ptr<QueueBudget> budget, const asio::ip::address& from, std::function<void()> wake)
    : budget_(std::move(budget)),
      source_(source_of(from)),
      site_(site_of(from)),
      source_share_(budget_->join(budget_->sources_, source_, budget_->source_limit_)),
      site_share_(budget_->join(budget_->sites_, site_, budget_->site_limit_)),
      wake_(std::move(wake)) {
  // Past the relay's connection limit (which the server keeps) a queue has
  // no floor set aside for it, and holds only what the budget admits.
  if (budget_->floors_left_ > 0) {
    --budget_->floors_left_;
    floored_ = true;
    floor_ = budget_->floor_;
  }
}

Outbox::~Outbox() {
  count(queued_, 0);
  budget_->writing_ -= writing_;
  budget_->last_words_ -= last_words_.capacity();
  if (floored_) ++budget_->floors_left_;
  QueueBudget::leave(budget_->sources_, source_);
  QueueBudget::leave(budget_->sites_, site_);
}

void Outbox::count(std::size_t before, std::size_t after) {
  auto above = [this](std::size_t held) { return held > floor_ ? held - floor_ : 0; };
  auto excess_before = above(queued_);
  queued_ = queued_ - before + after;
  budget_->queued_ = budget_->queued_ - before + after;
  auto excess_after = above(queued_);
  for (auto* share : {&budget_->above_floors_, source_share_, site_share_})
    share->held = share->held - excess_before + excess_after;
}

std::size_t Outbox::room() const {
  auto limit = budget_->queue_limit_;
  if (closed_ || queued_ >= limit) return 0;
  auto below = floor_ > queued_ ? floor_ - queued_ : 0;
  auto excess = queued_ > floor_ ? queued_ - floor_ : 0;
  auto above = std::min({budget_->above_floors_.room(excess), source_share_->room(excess), site_share_->room(excess)});
  return std::min(limit - queued_, below + above);
}

Outbox::Push Outbox::refusal(std::size_t n) const {
  return closed_ || queued_ + n > budget_->queue_limit_ ? Push::QueueFull : Push::BudgetSpent;
}

void Outbox::woke(bool was_empty) {
  // The writer is asleep only while the box is empty.
  if (was_empty) wake_();
}

std::vector<std::uint8_t>* Outbox::room_for(std::size_t n) {
  if (closed_) return nullptr;
  if (!chunks_.empty()) {
    auto& tail = chunks_.back();
    if (tail.capacity() - tail.size() >= n) return &tail;
  }
  auto admitted = room();
  if (!chunks_.empty() && chunks_.back().size() + n <= kChunkBytes) {
    // The tail grows by what it lacks, which its spare room makes less than
    // the frame.
    auto& tail = chunks_.back();
    auto cap = tail.capacity();
    if (admitted < tail.size() + n - cap) return nullptr;
    tail.reserve(std::min(kChunkBytes, cap + admitted));
    count(cap, tail.capacity());
    return &tail;
  }
  if (admitted < n) return nullptr;
  bool bursting = !chunks_.empty() || writing_ != 0;
  auto wanted = bursting ? kChunkBytes : std::clamp(2 * last_taken_, kFirstChunkBytes, kChunkBytes);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::max(n, std::min(wanted, admitted)));
  count(0, bytes.capacity());
  chunks_.push_back(std::move(bytes));
  return &chunks_.back();
}

Outbox::Push Outbox::push_datagram(const link::RelayKey& from, std::span<const std::uint8_t> datagram) {
  auto n = datagram.size() + kDatagramFrameOverhead;
  bool was_empty = empty();
  auto* bytes = room_for(n);
  if (!bytes) return refusal(n);
  link::append_relay_datagram(*bytes, true, from, datagram);
  woke(was_empty);
  return Push::Queued;
}

bool Outbox::push_notice(std::span<const std::uint8_t> frame) {
  bool was_empty = empty();
  auto* bytes = room_for(frame.size());
  if (!bytes) return false;
  bytes->insert(bytes->end(), frame.begin(), frame.end());
  woke(was_empty);
  return true;
}

void Outbox::push_final(std::span<const std::uint8_t> frame) {
  if (closed_ || last_words_.size() + frame.size() > QueueBudget::kLastWordsMax) return;
  bool was_empty = empty();
  if (last_words_.capacity() == 0) {
    last_words_.reserve(QueueBudget::kLastWordsMax);
    budget_->last_words_ += last_words_.capacity();
  }
  last_words_.insert(last_words_.end(), frame.begin(), frame.end());
  woke(was_empty);
}

void Outbox::push_pong(std::span<const std::uint8_t> payload) {
  // A waiting pong is answered anew in place; a new one is held to the
  // queue's limits, and reserves room for the largest pong at once.
  if (closed_) return;
  if (pong_.empty()) {
    if (room() < kPongBytes) return;
    pong_.reserve(kPongBytes);
    count(0, pong_.capacity());
  }
  bool was_empty = empty();
  auto before = pong_.capacity();
  pong_.clear();
  link::append_websocket_frame(pong_, link::WsOpcode::Pong, {payload});
  count(before, pong_.capacity());
  woke(was_empty);
}

std::vector<std::uint8_t> Outbox::take() {
  // A pong goes first, by itself: it is small, and a client that pings
  // measures how long the relay takes to answer. Last words go last.
  std::vector<std::uint8_t> chunk;
  if (!pong_.empty() || !chunks_.empty()) {
    if (!pong_.empty()) {
      std::swap(chunk, pong_);
    } else {
      chunk = std::move(chunks_.front());
      chunks_.erase(chunks_.begin());
      last_taken_ = chunk.size();
    }
    // Taken, it no longer waits: the queue may take frames up to its floor
    // again while it is written.
    count(chunk.capacity(), 0);
  } else if (!last_words_.empty()) {
    std::swap(chunk, last_words_);
    budget_->last_words_ -= chunk.capacity();
  } else {
    return {};
  }
  budget_->writing_ = budget_->writing_ - writing_ + chunk.capacity();
  writing_ = chunk.capacity();
  return chunk;
}

void Outbox::written(std::vector<std::uint8_t> chunk) {
  budget_->writing_ -= writing_;
  writing_ = 0;
  // Its room goes back whole: the next chunk is reserved as it is admitted.
  std::vector<std::uint8_t>().swap(chunk);
}

void Outbox::close() {
  closed_ = true;
  count(queued_, 0);
  chunks_.clear();
  std::vector<std::uint8_t>().swap(pong_);
  budget_->last_words_ -= last_words_.capacity();
  std::vector<std::uint8_t>().swap(last_words_);
}

std::uint64_t Hub::join(const link::RelayKey& key, std::shared_ptr<Outbox> out, MonoTime now) {
  static_assert(sizeof(decltype(members_)::value_type) + kTreeNodeHead <= kMemberBytes);
  auto& m = members_[key];
  if (m.out) {
    m.out->replaced = true;
    m.out->push_final(framed(link::RelayReplaced{}));
  }
  m.number = next_number_++;
  m.out = std::move(out);
  m.tokens = static_cast<double>(limits_.burst_bytes);
  m.refilled = now;
  m.noticed = {};
  m.waiting_count = 0;
  // Senders known to the replaced connection still send to this key.
  return m.number;
}

void Hub::leave(const link::RelayKey& key, std::uint64_t number, MonoTime now) {
  auto it = members_.find(key);
  if (it == members_.end() || it->second.number != number) return;
  auto senders = std::move(it->second.senders);
  members_.erase(it);
  // That it left is told as its absence is, within the same bounds: a
  // sender that was told it is absent since it was last there for one of
  // its datagrams knows.
  senders.each([&](const link::RelayKey& s) {
    auto sm = members_.find(s);
    if (sm != members_.end()) notify(sm->second, kAbsent, key, now);
  });
}

Hub::Notice& Hub::slot_for(Member& m, std::uint8_t what, const link::RelayKey& peer, bool& own) const {
  const auto age = [](const Notice& n) { return n.what == kUnused ? MonoTime::min() : n.at; };
  Notice* oldest = &m.noticed.front();
  for (auto& n : m.noticed) {
    if (n.what == what && n.peer == peer) {
      own = true;
      return n;
    }
    if (age(n) < age(*oldest)) oldest = &n;
  }
  own = false;
  return *oldest;
}

void Hub::tell(Member& m, Notice& slot, std::uint8_t what, const link::RelayKey& peer, MonoTime now) {
  auto frame = what == kAbsent ? framed(link::RelayPeerGone{peer})
                               : framed(link::RelayLimited{static_cast<link::RelayLimit>(what), peer});
  // A notice the sender's own full queue dropped was not heard: the next
  // one is told again.
  if (m.out->push_notice(frame)) slot = {now, peer, what};
}

void Hub::tell_waiting(Member& m, MonoTime now) {
  // The oldest slot is the first to come free, and the oldest waiting
  // notice takes it.
  std::size_t told = 0;
  while (told < m.waiting_count) {
    const auto& w = m.waiting[told];
    bool own = false;
    auto& slot = slot_for(m, w.what, w.peer, own);
    if (!due(slot, now)) break;
    // A peer that came back since is no longer absent.
    if (w.what != kAbsent || !members_.contains(w.peer)) tell(m, slot, w.what, w.peer, now);
    ++told;
  }
  if (told == 0) return;
  std::move(m.waiting.begin() + static_cast<std::ptrdiff_t>(told),
            m.waiting.begin() + static_cast<std::ptrdiff_t>(m.waiting_count), m.waiting.begin());
  m.waiting_count -= told;
}

void Hub::notify(Member& m, std::uint8_t what, const link::RelayKey& peer, MonoTime now) {
  // A notice takes a slot whose own notice is an interval old (or that
  // holds none), so every notice of the last interval is among those kept:
  // the member hears of no peer twice in an interval, and no more notices
  // than it keeps. A new peer takes the oldest slot, once the notices
  // waiting for one had theirs: the peers kept wait behind them, so that a
  // sender naming more peers than are kept hears of each in turn.
  tell_waiting(m, now);
  bool own = false;
  auto& slot = slot_for(m, what, peer, own);
  if (due(slot, now)) {
    tell(m, slot, what, peer, now);
    return;
  }
  if (own || m.waiting_count == m.waiting.size()) return;
  const auto waiting = std::span(m.waiting).first(m.waiting_count);
  if (std::ranges::any_of(waiting, [&](const Waiting& w) { return w.what == what && w.peer == peer; })) return;
  m.waiting[m.waiting_count++] = {peer, what};
}

RecentSenders::RecentSenders(RecentSenders&& other) noexcept
    : keys_(std::move(other.keys_)),
      newest_(std::exchange(other.newest_, nullptr)),
      oldest_(std::exchange(other.oldest_, nullptr)) {}

void RecentSenders::unlink(Node& n) {
  auto& links = n.second;
  (links.newer ? links.newer->second.older : newest_) = links.older;
  (links.older ? links.older->second.newer : oldest_) = links.newer;
  links = {};
}

void RecentSenders::make_newest(Node& n) {
  n.second = {nullptr, newest_};
  (newest_ ? newest_->second.newer : oldest_) = &n;
  newest_ = &n;
}

void RecentSenders::heard(const link::RelayKey& key, std::size_t limit) {
  auto at = keys_.lower_bound(key);
  if (at != keys_.end() && at->first == key) {
    if (&*at != newest_) {
      unlink(*at);
      make_newest(*at);
    }
    return;
  }
  if (limit == 0) return;
  if (keys_.size() < limit) {
    make_newest(*keys_.emplace_hint(at, key, Links{}));
    return;
  }
  // The node of the key heard from longest ago takes the new one, put
  // where the look-up found its place: before the node that follows it,
  // unless that is the one forgotten.
  auto* oldest = oldest_;
  if (at != keys_.end() && &*at == oldest) ++at;
  unlink(*oldest);
  auto node = keys_.extract(oldest->first);
  node.key() = key;
  make_newest(*keys_.insert(at, std::move(node)));
}

void Hub::send(const link::RelayKey& from, std::uint64_t number, const link::RelayKey& to,
               std::span<const std::uint8_t> datagram, MonoTime now) {
  auto it = members_.find(from);
  if (it == members_.end() || it->second.number != number) return;
  auto& m = it->second;
  tell_waiting(m, now);
  if (datagram.size() > limits_.max_datagram) {
    ++counters_.dropped_size;
    notify(m, static_cast<std::uint8_t>(link::RelayLimit::Size), to, now);
    return;
  }
  auto elapsed = std::chrono::duration<double>(now - m.refilled).count();
  m.refilled = now;
  m.tokens = std::min(static_cast<double>(limits_.burst_bytes),
                      m.tokens + elapsed * static_cast<double>(limits_.rate_bytes_per_second));
  auto cost = static_cast<double>(datagram.size());
  if (m.tokens < cost) {
    ++counters_.dropped_rate;
    notify(m, static_cast<std::uint8_t>(link::RelayLimit::Rate), to, now);
    return;
  }
  m.tokens -= cost;
  auto peer = members_.find(to);
  if (peer == members_.end()) {
    ++counters_.dropped_absent;
    notify(m, kAbsent, to, now);
    return;
  }
  auto& p = peer->second;
  p.senders.heard(from, limits_.senders_remembered);
  tell_waiting(p, now);
  // The peer is there for the sender, and remembers it to tell it when it
  // leaves: an absence told before no longer holds, but its notice still
  // counts among those of its interval.
  for (auto& n : m.noticed)
    if (n.what == kAbsent && n.peer == to) n.what = kWithdrawn;
  if (auto pushed = p.out->push_datagram(from, datagram); pushed != Outbox::Push::Queued) {
    ++(pushed == Outbox::Push::QueueFull ? counters_.dropped_queue : counters_.dropped_budget);
    notify(m, static_cast<std::uint8_t>(link::RelayLimit::Queue), to, now);
    return;
  }
  ++counters_.forwarded;
}

}  // namespace hoplark::relay
