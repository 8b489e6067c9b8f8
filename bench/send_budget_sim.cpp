// Drives the send budget with a simulated phone link and prints how old the
// pictures are when the phone has them, against the age an empty link would
// give (half the round trip plus the picture's time on the wire), and against
// the same link with every picture sent. Deterministic: seeded per scenario.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "service_core/send_budget.h"
#include "timing.h"

namespace {

using bench::percentile;
using hoplark::MonoTime;
using hoplark::host::SendBudget;

using Ns = std::int64_t;
constexpr Ns kMs = 1'000'000;
constexpr Ns kSecond = 1'000 * kMs;
// The kind byte, the payload length and the video header ahead of each picture.
constexpr std::uint64_t kFrameOverhead = 5 + 16;
constexpr Ns kRun = 20 * kSecond;
constexpr Ns kDipStart = 8 * kSecond;
constexpr Ns kDipEnd = 11 * kSecond;
constexpr Ns kRttEvery = 250 * kMs;

struct Scenario {
  const char* name;
  int fps;
  double encoder_mbps;
  double link_mbps;
  std::optional<double> dip_mbps;  // during [kDipStart, kDipEnd)
  Ns rtt;
};

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }

 private:
  std::uint64_t state_;
};

// One FIFO link whose rate may dip; bytes reach the phone half a round trip
// after the link has carried them.
class Link {
 public:
  explicit Link(const Scenario& s) : s_(s) {}

  double bytes_per_second(Ns t) const {
    bool dipping = s_.dip_mbps && t >= kDipStart && t < kDipEnd;
    return (dipping ? *s_.dip_mbps : s_.link_mbps) * 1e6 / 8;
  }

  // When the last byte of `bytes` handed over at `t` leaves the link.
  Ns carry(Ns t, std::uint64_t bytes) {
    Ns at = std::max(t, free_at_);
    double left = static_cast<double>(bytes);
    while (true) {
      double rate = bytes_per_second(at);
      Ns next_change = at < kDipStart ? kDipStart : at < kDipEnd ? kDipEnd : INT64_MAX;
      if (!s_.dip_mbps) next_change = INT64_MAX;
      double fits = next_change == INT64_MAX ? left : rate * static_cast<double>(next_change - at) / kSecond;
      if (left <= fits) {
        at += static_cast<Ns>(left / rate * kSecond);
        break;
      }
      left -= fits;
      at = next_change;
    }
    free_at_ = at;
    return at;
  }

  // The path's round trip as the endpoint would sample it: the base round trip
  // plus the wait behind what is queued, in whole milliseconds.
  Ns rtt_sample(Ns t) const { return (s_.rtt + std::max<Ns>(0, free_at_ - t)) / kMs * kMs; }

 private:
  const Scenario& s_;
  Ns free_at_ = 0;
};

enum class Kind { Picture, Got, RttSample, HoldDeadline };

struct Event {
  Ns at;
  std::uint64_t seq;
  Kind kind;
  std::uint64_t value;
  bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

enum class Slot { Admitted, Refused, Held };

struct Outcome {
  std::vector<double> age_ms;
  std::vector<double> ideal_ms;
  std::vector<std::pair<Ns, Slot>> slots;
  std::uint64_t admitted = 0;
  std::uint64_t skipped = 0;
  std::uint64_t holds = 0;
  std::uint64_t key_frames = 0;
};

MonoTime mono(Ns t) {
  return MonoTime(std::chrono::nanoseconds(t) + std::chrono::hours(1));
}

// Runs one scenario; without a budget every picture is sent.
Outcome simulate(const Scenario& s, std::uint64_t seed, bool with_budget) {
  Random random(seed);
  Link link(s);
  SendBudget budget;
  Outcome out;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  std::uint64_t seq = 0;
  auto at = [&](Ns t, Kind k, std::uint64_t v = 0) { events.push({t, seq++, k, v}); };

  const Ns frame_every = kSecond / s.fps;
  const std::uint64_t mean_delta = static_cast<std::uint64_t>(s.encoder_mbps * 1e6 / 8 / s.fps);
  bool engine_holds = false;
  bool key_asked = true;  // the stream starts with a key frame
  bool verdict = false;
  std::uint64_t verdict_holds = 0;
  std::optional<Ns> deadline_set;
  std::uint64_t sent = 0;

  auto tick = [&](Ns now) {
    bool hold = budget.tick(mono(now));
    std::uint64_t holds = budget.holds();
    if (hold != verdict || (hold && holds != verdict_holds)) {
      verdict = hold;
      verdict_holds = holds;
      engine_holds = hold;
    }
    if (auto d = budget.hold_deadline()) {
      Ns t = (*d - mono(0)).count();
      if (deadline_set != t) {
        deadline_set = t;
        at(t, Kind::HoldDeadline);
      }
    }
  };

  for (Ns t = 0; t < kRun; t += frame_every) at(t, Kind::Picture);
  for (Ns t = 0; t < kRun; t += kRttEvery) at(t, Kind::RttSample);

  while (!events.empty()) {
    Event e = events.top();
    events.pop();
    Ns now = e.at;
    switch (e.kind) {
      case Kind::Picture: {
        if (engine_holds) {
          out.slots.push_back({now, Slot::Held});
          break;
        }
        bool key = key_asked;
        std::uint64_t size =
            key ? random.between(60'000, 150'000)
                : std::clamp<std::uint64_t>(random.between(mean_delta / 2, mean_delta * 3 / 2), 5'000, 30'000);
        size += kFrameOverhead;
        if (key) key_asked = false;
        bool admitted = true;
        if (with_budget) {
          auto v = budget.try_send(size, key, mono(now));
          if (v.ask_keyframe) key_asked = true;
          tick(now);
          admitted = v.admitted;
        }
        out.slots.push_back({now, admitted ? Slot::Admitted : Slot::Refused});
        if (!admitted) break;
        ++out.admitted;
        if (key) ++out.key_frames;
        sent += size;
        Ns at_phone = link.carry(now, size) + s.rtt / 2;
        out.age_ms.push_back(static_cast<double>(at_phone - now) / kMs);
        out.ideal_ms.push_back((static_cast<double>(s.rtt) / 2 + size / link.bytes_per_second(now) * kSecond) / kMs);
        // The phone confirms what it holds; the "got" takes half a round trip back.
        at(at_phone + s.rtt / 2, Kind::Got, sent);
        break;
      }
      case Kind::Got:
        if (with_budget) {
          budget.confirm(e.value);
          tick(now);
        }
        break;
      case Kind::RttSample:
        if (with_budget) budget.observe_rtt(std::chrono::nanoseconds(link.rtt_sample(now)));
        break;
      case Kind::HoldDeadline:
        if (deadline_set == now) deadline_set.reset();
        if (with_budget) tick(now);
        break;
    }
  }
  out.skipped = budget.skipped();
  out.holds = budget.holds();
  return out;
}

// From the dip's end, the time until a whole second in which every picture
// the engine was due to make went to the phone.
std::string back_to_full_rate(const Outcome& o, int fps) {
  std::optional<Ns> run_start;
  int run = 0;
  for (auto [t, slot] : o.slots) {
    if (slot != Slot::Admitted) {
      run_start.reset();
      run = 0;
      continue;
    }
    if (!run_start) run_start = t;
    if (++run >= fps && t >= kDipEnd) {
      return fmt::format("{:.2f} s", static_cast<double>(std::max<Ns>(0, *run_start - kDipEnd)) / kSecond);
    }
  }
  return "never";
}

}  // namespace

int main() {
  const Scenario scenarios[] = {
      {"30 fps 5 Mbit/s, link 20 Mbit/s, 20 ms", 30, 5, 20, {}, 20 * kMs},
      {"60 fps 8 Mbit/s, link 20 Mbit/s, 20 ms", 60, 8, 20, {}, 20 * kMs},
      {"30 fps 5 Mbit/s, link 20 Mbit/s, 150 ms", 30, 5, 20, {}, 150 * kMs},
      {"60 fps 8 Mbit/s, link 20 Mbit/s, 150 ms", 60, 8, 20, {}, 150 * kMs},
      {"30 fps 5 Mbit/s, link 5 Mbit/s, 40 ms", 30, 5, 5, {}, 40 * kMs},
      {"30 fps 5 Mbit/s, link 5>1>5 Mbit/s, 40 ms", 30, 5, 5, 1, 40 * kMs},
      {"60 fps 5 Mbit/s, link 5>1>5 Mbit/s, 40 ms", 60, 5, 5, 1, 40 * kMs},
      {"30 fps 5 Mbit/s, link 5>1>5 Mbit/s, 150 ms", 30, 5, 5, 1, 150 * kMs},
      {"30 fps 3 Mbit/s, link 5>1>5 Mbit/s, 40 ms", 30, 3, 5, 1, 40 * kMs},
  };
  fmt::print(
      "Send budget on a simulated link, {} s a scenario; dips last from {} s to {} s.\n"
      "age: capture to the phone holding the whole picture; ideal: half the round trip plus the picture's\n"
      "time on the wire at the link's rate; unbudgeted: every picture sent. Ages in ms. fps: pictures sent\n"
      "a second; skip: pictures refused; full rate: from the dip's end to a whole second of pictures all sent.\n\n",
      kRun / kSecond, kDipStart / kSecond, kDipEnd / kSecond);
  fmt::print("{:<44} {:>7} {:>15} {:>15} {:>7} {:>7} {:>5} {:>5} {:>14} {:>10}\n", "scenario", "fps", "p50 age/ideal",
             "p95 age/ideal", "p50/id", "p95/id", "skip", "holds", "unbudgeted p95", "full rate");
  std::uint64_t seed = 1;
  for (const auto& s : scenarios) {
    Outcome o = simulate(s, seed, true);
    Outcome raw = simulate(s, seed, false);
    ++seed;
    double p50 = percentile(o.age_ms, 50), p95 = percentile(o.age_ms, 95);
    double i50 = percentile(o.ideal_ms, 50), i95 = percentile(o.ideal_ms, 95);
    fmt::print("{:<44} {:>7.1f} {:>15} {:>15} {:>7.2f} {:>7.2f} {:>5} {:>5} {:>14.0f} {:>10}\n", s.name,
               static_cast<double>(o.admitted) * s.fps / static_cast<double>(o.slots.size()),
               fmt::format("{:.0f}/{:.0f}", p50, i50), fmt::format("{:.0f}/{:.0f}", p95, i95), p50 / i50, p95 / i95,
               o.skipped, o.holds, percentile(raw.age_ms, 95),
               s.dip_mbps ? back_to_full_rate(o, s.fps) : std::string("-"));
  }
  return 0;
}
