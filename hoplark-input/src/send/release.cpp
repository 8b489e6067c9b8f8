#include "send/release.h"

#include <fmt/format.h>

namespace hoplark::input {

namespace {

// Drops the most recent key of `held` that matches; false when none does.
bool release_latest(HeldKeys& held, const HeldKey& key) {
  for (auto it = held.end(); it != held.begin();) {
    --it;
    if (*it == key) {
      held.erase(it);
      return true;
    }
  }
  return false;
}

// Plays one step onto the held keys: a down holds its key, an up lets go of
// the most recent match. False for an up that matched nothing: it answers a
// down made before these steps.
bool play(HeldKeys& held, const InputStep& step) {
  auto holding = held_key_of(step);
  if (!holding) return true;
  if (holding->down) {
    held.push_back(holding->key);
    return true;
  }
  return release_latest(held, holding->key);
}

}  // namespace

Steps owed_up_steps(std::span<const InputStep> steps) {
  HeldKeys held;
  Steps owed;
  for (const auto& step : steps) {
    if (!play(held, step)) owed.push_back(step);
  }
  return owed;
}

Steps still_held(std::span<const InputStep> sent, std::span<const InputStep> rest) {
  HeldKeys held;
  for (const auto& step : sent) play(held, step);
  return release_steps(held, rest);
}

Steps release_steps(std::span<const HeldKey> held, std::span<const InputStep> rest) {
  Steps out;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (releases_key(rest, *it)) out.push_back(up_step(*it));
  }
  return out;
}

bool releases_key(std::span<const InputStep> steps, const HeldKey& key) {
  for (const auto& step : steps) {
    auto holding = held_key_of(step);
    if (holding && !holding->down && holding->key == key) return true;
  }
  return false;
}

std::string release_report(std::size_t taken, std::size_t total, std::uint32_t error, std::size_t ups_sent,
                           std::size_t ups_owed) {
  std::string last = ups_owed == 0 ? std::string("nothing was left held")
                                   : fmt::format("{} of the {} up events it owed were sent", ups_sent, ups_owed);
  return fmt::format("SendInput took {} of {} inputs (error {}); {}", taken, total, error, last);
}

}  // namespace hoplark::input
