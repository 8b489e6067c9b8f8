/*
 * Holds the portable plan that the mapper asks before each gateway call. Without a mapping, the
 * plan walks kMapProtocols in order; a failure moves on to the next protocol at once, and after a
 * full round of failures it waits, doubling from first_retry up to max_retry. With a mapping, the
 * plan renews it with the same protocol at half its lifetime or every recheck, whichever is
 * sooner, and drops it once its expiry passes. The caller reads next() for what to ask and when,
 * feeds the gateway's result to on_answer and calls on_time when its wait ends. Each call returns
 * whether the external address changed and the log lines; tell_once stops repeated failures from
 * being logged again.
 */
#include "link/portmap/port_mapping.h"

#include <algorithm>

#include <fmt/format.h>

namespace hoplark::link {

namespace {

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

std::string_view protocol_name(MapProtocol p) {
  switch (p) {
    case MapProtocol::Pcp:
      return "PCP";
    case MapProtocol::NatPmp:
      return "NAT-PMP";
    case MapProtocol::Upnp:
      return "UPnP";
  }
  // Only reached for a value outside the enum.
  return "?";
}

// Worked example: previous 1000 and 80 s elapsed expect at least 1000 + 70 = 1070. An answer of
// 1067 gives 1069 < 1070, so the mapping is lost; 1068 is not lost. Negative elapsed counts as 0,
// and the 64-bit sum cannot wrap near 2^32.
bool epoch_lost(std::uint32_t previous, std::chrono::seconds elapsed, std::uint32_t now) {
  // Both clocks may drift a little: the gateway's may run up to 1/8 slow,
  // and two seconds of rounding and delay are allowed.
  auto expected =
      std::uint64_t{previous} + static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0)) * 7 / 8;
  return std::uint64_t{now} + 2 < expected || now < previous;
}

MappingPlan::Ask MappingPlan::next() const {
  // A fresh plan's retry_at_ is the clock's epoch, so its first ask is due at once.
  if (held_) return {std::min(held_->renew_at, held_->expires), held_->protocol, true};
  return {retry_at_, kMapProtocols[trying_], false};
}

std::optional<asio::ip::udp::endpoint> MappingPlan::external() const {
  if (!held_) return std::nullopt;
  return held_->answer.external;
}

std::optional<MapProtocol> MappingPlan::held_protocol() const {
  if (!held_) return std::nullopt;
  return held_->protocol;
}

// Starts over from PCP with an empty round, but keeps backoff_ and told_. external_changed makes
// the caller report that no address is held.
MappingPlan::Outcome MappingPlan::lose(std::string why) {
  Outcome out;
  out.external_changed = true;
  out.log.push_back(std::move(why));
  held_.reset();
  trying_ = 0;
  round_.clear();
  return out;
}

MappingPlan::Outcome MappingPlan::on_time(TimePoint now) {
  // Waking before expiry, for example at renew_at, changes nothing here.
  if (held_ && now >= held_->expires)
    return lose(
        fmt::format("the port mapping {} ended: the gateway did not renew it", endpoint_text(held_->answer.external)));
  return {};
}

MappingPlan::Outcome MappingPlan::on_answer(TimePoint now, MapProtocol protocol, const Result<MappingAnswer>& answer) {
  Outcome out;
  // A success with lifetime 0 or external port 0 counts as a failure.
  bool usable = answer && answer->lifetime.count() > 0 && answer->external.port() != 0;
  if (usable) {
    const auto& a = *answer;
    // Only the external endpoint is compared: the same address through another protocol is not a
    // change.
    bool same_place = held_ && held_->answer.external == a.external;
    // The epoch is checked only for the same protocol and only when both answers carry one, so
    // UPnP is never checked. A loss is only logged, since this answer already mapped again.
    if (held_ && held_->protocol == protocol && held_->answer.epoch && a.epoch &&
        epoch_lost(*held_->answer.epoch, std::chrono::duration_cast<std::chrono::seconds>(now - held_->obtained),
                   *a.epoch))
      out.log.push_back(
          fmt::format("the gateway lost its mappings ({} epoch went back): mapped again", protocol_name(protocol)));
    if (!same_place) {
      out.external_changed = true;
      out.log.push_back(fmt::format("the gateway maps port {} with {} (for {} s)", endpoint_text(a.external),
                                    protocol_name(protocol), a.lifetime.count()));
    }
    // With lifetime 7200 and recheck 600, half is 3600 and renewal is due at now + 600. A 1 s
    // lifetime gives half 0, raised to 1 s.
    auto half = std::max(std::chrono::seconds(1), a.lifetime / 2);
    held_ = Held{protocol, a, now, now + a.lifetime, now + std::min(half, timings_.recheck)};
    trying_ = 0;
    backoff_ = std::chrono::seconds(0);
    // A success forgets the failures already told, so a later failure is logged again.
    told_.clear();
    round_.clear();
    return out;
  }
  std::string why = answer ? "it granted no usable mapping" : answer.error().to_string();
  if (held_ && held_->protocol == protocol) {
    // The mapping may still hold until its lifetime ends: try again before.
    held_->renew_at = now + timings_.renew_retry;
    auto line = fmt::format("renewing the port mapping with {} failed: {}", protocol_name(protocol), why);
    tell_once(out, std::move(line));
    return out;
  }
  round_.push_back(fmt::format("{}: {}", protocol_name(protocol), why));
  // PCP failing sets trying_ to 1 and NAT-PMP to 2; UPnP reaching 3 ends the round.
  if (++trying_ < std::size(kMapProtocols)) {
    retry_at_ = now;
    return out;
  }
  // Every protocol failed: one line for the round, once while it reads the same.
  trying_ = 0;
  // The wait goes 30, 60, 120 and so on with the defaults; 30 × 64 = 1920 is capped at 1800.
  backoff_ = backoff_.count() == 0 ? timings_.first_retry : std::min(backoff_ * 2, timings_.max_retry);
  retry_at_ = now + backoff_;
  std::string line = "no port mapping on this network (";
  for (std::size_t i = 0; i < round_.size(); ++i) line += (i ? "; " : "") + round_[i];
  line += ")";
  round_.clear();
  tell_once(out, std::move(line));
  return out;
}

void MappingPlan::tell_once(Outcome& out, std::string line) {
  if (std::ranges::find(told_, line) != told_.end()) return;
  // Bounded: texts that keep changing are told again after a while.
  if (told_.size() >= 16) told_.erase(told_.begin());
  told_.push_back(line);
  out.log.push_back(std::move(line));
}

}  // namespace hoplark::link
