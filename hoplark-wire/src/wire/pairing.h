// A pairing code on offer: the host's id, a one-time secret and the host's
// name, valid for two minutes and accepted once; the link that a QR code
// shows; and the one slot in which a host keeps its current offer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace hoplark::wire {

constexpr std::chrono::seconds kPairingLifetime{120};

// The secret exists only in memory and is never written to disk.
struct PairingOffer {
  std::string k;  // the host's endpoint id text
  std::string s;  // 32 lower-case hexadecimal digits
  std::string n;  // the host's name
  MonoTime expires;
  bool taken = false;

  // An offer of these texts that expires 120 s after `now`.
  static PairingOffer make(std::string_view k, std::string_view s, std::string_view n, MonoTime now);

  // Accepts the presented secret once, up to and including the moment of
  // expiry, comparing in constant time. Changes the offer only when it
  // accepts.
  bool take(std::optional<std::string_view> presented, MonoTime now);

  // The secret is wiped with the offer (and with every copy of it).
  ~PairingOffer();
};

// An offer with a fresh secret of 16 bytes from the system's cryptographic
// random source; fails only when that source does.
Result<PairingOffer> new_pairing_offer(std::string_view k, std::string_view n, MonoTime now);

// "hoplark://pair?k=...&s=...&n=...&v=1". It holds the secret: it is shown
// to the user and never written to a log.
std::string pairing_link(const PairingOffer& offer);

// Keeps ASCII letters, digits and "-._~!$'()*+,;:@/?"; every other byte is
// written as "%" and two upper-case hexadecimal digits.
std::string percent_encode_component(std::string_view text);

// What the slot shows of its offer.
struct OfferCopy {
  std::string k;
  std::string s;
  std::string n;
  MonoTime expires;
  ~OfferCopy();
};

// The host's one pairing offer at a time. It has no lock: the service core
// calls it under its own.
class PairingOfferSlot {
 public:
  // The offer while now is strictly before its expiry. An expired offer stays
  // in the slot; it is only no longer shown.
  std::optional<OfferCopy> current(MonoTime now) const;
  // Replaces any earlier offer with a fresh one; returns its k, s and n
  // (`expires` is now + 120 s).
  Result<OfferCopy> start(std::string_view k, std::string_view n, MonoTime now);
  void clear() { offer_.reset(); }
  // True when the offer accepted the secret; the slot is then empty. A refused
  // attempt leaves the offer as it was.
  bool take_if_matches(std::optional<std::string_view> presented, MonoTime now);

  bool holds_offer() const { return offer_.has_value(); }

 private:
  std::optional<PairingOffer> offer_;
};

}  // namespace hoplark::wire
