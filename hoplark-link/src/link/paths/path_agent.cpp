/*
 * Finds and holds a direct UDP path to a peer while traffic goes by relay. The peer's candidate
 * lists and the checks heard from it fill a list of targets. poll, driven at the times next_wake
 * gives, sends paced rounds of checks to them. A target is selected once it has both answered our
 * check and sent its own. While a target is selected, keep-alives go out, the route turns Both
 * after the doubt time and falls back to Relay after give_up. The caller sends every returned
 * PathSend.
 */
#include "link/paths/path_agent.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/random.h"

namespace hoplark::link {
namespace {

// Answers to older requests still count: a slow path is still a path.
constexpr std::size_t kPendingKept = 8;

}  // namespace

PathAgent::~PathAgent() {
  secure_wipe(key_.secret.data(), key_.secret.size());
}

// An address counts as known only if it is selected, has sent a check or has answered one. Merely
// being listed is not enough.
bool PathAgent::knows(const asio::ip::udp::endpoint& address) const {
  if (selected_ == address) return true;
  auto it = std::ranges::find(targets_, address, &Target::address);
  return it != targets_.end() && (it->heard || it->answered);
}

PathAgent::Target PathAgent::new_target(const asio::ip::udp::endpoint& address) {
  Target t;
  t.address = address;
  return t;
}

PathAgent::PathAgent(const PathCheckKey& key, PathTimings timings, RandomSource random)
    : key_(key), timings_(timings), random_(std::move(random)) {
  if (!random_) random_ = [](std::span<std::uint8_t> out) { return fill_random(out); };
}

void PathAgent::set_remote_candidates(const CandidateList& list, TimePoint now) {
  // A list whose generation is no newer than the last accepted one is dropped, so a late list
  // cannot undo a newer one.
  if (have_remote_ && list.generation <= remote_generation_) return;
  have_remote_ = true;
  remote_generation_ = list.generation;
  std::vector<Target> next;
  for (const auto& c : list.candidates) {
    if (std::ranges::any_of(next, [&](const Target& t) { return t.address == c.address; })) continue;
    auto old = std::ranges::find(targets_, c.address, &Target::address);
    // Duplicate addresses are kept once. A target already known keeps its counts, pending ids and
    // flags.
    next.push_back(old != targets_.end() ? std::move(*old) : new_target(c.address));
  }
  // Addresses learnt from the peer's own checks stay: they are what its NAT
  // shows us, which no candidate list can name.
  for (auto& t : targets_)
    if (t.heard && std::ranges::none_of(next, [&](const Target& n) { return n.address == t.address; }))
      next.push_back(std::move(t));
  targets_ = std::move(next);
  // Only on the Relay route does a new list start a round at once.
  if (route_ == PathRoute::Relay) start_round(now);
}

void PathAgent::start_round(TimePoint now) {
  for (auto& t : targets_) {
    t.sent = 0;
    t.next = now;
  }
  round_open_ = true;
  next_check_ = now;
  next_round_ = TimePoint::max();
}

PathAgent::Target& PathAgent::target_for(const asio::ip::udp::endpoint& address) {
  auto it = std::ranges::find(targets_, address, &Target::address);
  if (it != targets_.end()) return *it;
  targets_.push_back(new_target(address));
  return targets_.back();
}

// When no random bytes are available, nothing is sent. Only the last eight transaction ids are
// kept, so a ninth request forgets the first.
std::optional<PathSend> PathAgent::request_to(Target& t, TimePoint now) {
  PathCheck check;
  if (!random_(check.transaction)) return std::nullopt;
  t.pending.push_back(check.transaction);
  if (t.pending.size() > kPendingKept) t.pending.erase(t.pending.begin());
  ++t.sent;
  t.next = now + timings_.retry;
  return PathSend{t.address, write_path_check(check, key_)};
}

std::optional<PathSend> PathAgent::on_check(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> datagram,
                                            TimePoint now) {
  // A datagram that does not read as a check under the key is only counted.
  auto check = read_path_check(datagram, key_);
  if (!check) {
    ++ignored_;
    return std::nullopt;
  }
  if (check->kind == PathCheck::Kind::Request) {
    Target& t = target_for(from);
    t.heard = true;
    if (route_ == PathRoute::Relay) {
      if (t.answered) {
        select(t, now);
      } else {
        // A triggered check: its packets reach us from there, so ours may
        // now pass its NAT the other way.
        t.sent = std::min(t.sent, timings_.tries - 1);
        // Capping sent at tries - 1 leaves this target one more try even after its round was used
        // up.
        t.next = now;
        if (!round_open_) {
          round_open_ = true;
          next_round_ = TimePoint::max();
        }
        next_check_ = std::min(next_check_, now);
      }
    }
    // Every request is answered on any route, and the answer names the address the request came
    // from.
    PathCheck answer{PathCheck::Kind::Answer, check->transaction, from};
    return PathSend{from, write_path_check(answer, key_)};
  }
  auto it = std::ranges::find(targets_, from, &Target::address);
  auto asked = it == targets_.end() ? nullptr : &*it;
  // Only a pending transaction from a target we asked is taken, so a repeated or stale answer is
  // ignored.
  if (!asked || std::ranges::find(asked->pending, check->transaction) == asked->pending.end()) {
    ++ignored_;
    return std::nullopt;
  }
  std::erase(asked->pending, check->transaction);
  asked->answered = true;
  if (selected_ == from) {
    last_answer_ = now;
    // An answer on the selected path renews it and clears any doubt.
    route_ = PathRoute::Direct;
  } else if (route_ == PathRoute::Relay && asked->heard) {
    select(*asked, now);
  }
  return std::nullopt;
}

void PathAgent::select(const Target& t, TimePoint now) {
  selected_ = t.address;
  route_ = PathRoute::Direct;
  last_answer_ = now;
  next_keep_alive_ = now + timings_.keep_alive;
  round_open_ = false;
}

// Falling back forgets every heard and answered flag, so a path must be proven both ways again.
// The next round starts after new_round.
void PathAgent::fall_back(TimePoint now) {
  selected_.reset();
  route_ = PathRoute::Relay;
  for (auto& t : targets_) {
    t.answered = t.heard = false;
    t.pending.clear();
  }
  round_open_ = false;
  next_round_ = now + timings_.new_round;
}

std::vector<PathSend> PathAgent::poll(TimePoint now) {
  std::vector<PathSend> out;
  if (selected_) {
    auto silent = now - last_answer_;
    // For example, with doubt 5 s and give_up 15 s, 6 s of silence sets Both with keep-alives
    // every retry, and 15 s falls back.
    if (silent >= timings_.give_up) {
      fall_back(now);
    } else {
      if (silent >= timings_.doubt) route_ = PathRoute::Both;
      if (now >= next_keep_alive_) {
        if (auto send = request_to(target_for(*selected_), now)) out.push_back(std::move(*send));
        // While in doubt, ask often: one answer is enough to trust it again.
        next_keep_alive_ = now + (route_ == PathRoute::Both ? timings_.retry : timings_.keep_alive);
      }
      return out;
    }
  }
  if (!round_open_ && now >= next_round_ && !targets_.empty()) start_round(now);
  if (!round_open_ || now < next_check_) return out;
  Target* pick = nullptr;
  bool left = false;
  // The due target with the fewest sends goes next. One check leaves per poll, and the next waits
  // pace.
  for (auto& t : targets_) {
    if (t.sent >= timings_.tries) continue;
    left = true;
    if (t.next <= now && (!pick || t.sent < pick->sent)) pick = &t;
  }
  if (pick) {
    if (auto send = request_to(*pick, now)) out.push_back(std::move(*send));
    next_check_ = now + timings_.pace;
  } else if (!left) {
    round_open_ = false;
    next_round_ = now + timings_.new_round;
  }
  return out;
}

// This follows poll's schedule: keep-alive, give-up and doubt times while a target is selected,
// and the round's timings otherwise.
PathAgent::TimePoint PathAgent::next_wake() const {
  if (selected_) {
    auto wake = std::min(next_keep_alive_, last_answer_ + timings_.give_up);
    if (route_ == PathRoute::Direct) wake = std::min(wake, last_answer_ + timings_.doubt);
    return wake;
  }
  if (!round_open_) return targets_.empty() ? TimePoint::max() : next_round_;
  auto wake = TimePoint::max();
  bool left = false;
  for (const auto& t : targets_) {
    if (t.sent >= timings_.tries) continue;
    left = true;
    wake = std::min(wake, t.next);
  }
  // Nothing left to send: the next poll closes the round.
  return left ? std::max(wake, next_check_) : next_check_;
}

std::optional<asio::ip::udp::endpoint> PathAgent::direct() const {
  return selected_;
}

}  // namespace hoplark::link
