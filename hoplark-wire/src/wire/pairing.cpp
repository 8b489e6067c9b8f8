/*
 * Creates one-time pairing offers and checks a presented secret against them. new_pairing_offer
 * draws 16 random bytes, hex-encodes them as the secret and stamps an expiry. PairingOfferSlot
 * holds at most one offer, hands out OfferCopy snapshots while it is unexpired, and drops it once
 * take accepts a matching secret. pairing_link percent-encodes the three texts into one link. Both
 * offer types wipe their secret text in their destructors.
 */
#include "wire/pairing.h"

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "base/random.h"

namespace hoplark::wire {

namespace {

// Visits every position up to the longer length and folds the lengths in,
// so the time taken says nothing about where the texts differ.
bool same_secret(std::string_view presented, std::string_view stored) {
  std::size_t longest = std::max(presented.size(), stored.size());
  std::size_t acc = presented.size() ^ stored.size();
  for (std::size_t i = 0; i < longest; ++i) {
    // Positions past the shorter text compare against zero; the length XOR has already made acc
    // nonzero for unequal lengths, so "ab" never matches "ab\0".
    auto a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0u;
    auto b = i < stored.size() ? static_cast<unsigned char>(stored[i]) : 0u;
    acc |= a ^ b;
  }
  return acc == 0;
}

bool kept_byte(unsigned char c) {
  // Bytes outside these ranges and the list below, every byte of 128 or more among them, are
  // escaped by percent_encode_component.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$'()*+,;:@/?").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

PairingOffer PairingOffer::make(std::string_view k, std::string_view s, std::string_view n, MonoTime now) {
  return PairingOffer{std::string(k), std::string(s), std::string(n), now + kPairingLifetime, false};
}

bool PairingOffer::take(std::optional<std::string_view> presented, MonoTime now) {
  if (!presented || taken) return false;
  // Only strictly after expiry is refused, so a secret presented at exactly `expires` can still
  // match.
  if (now > expires) return false;
  if (!same_secret(*presented, s)) return false;
  taken = true;
  return true;
}

Result<PairingOffer> new_pairing_offer(std::string_view k, std::string_view n, MonoTime now) {
  auto bytes = random_bytes<16>();
  if (!bytes) return fail("no pairing secret could be made", bytes.error());
  auto offer = PairingOffer::make(k, hex_lower(*bytes), n, now);
  // Only the raw random bytes are wiped here; the secret text kept in the offer is wiped by the
  // offer's destructor.
  secure_wipe(bytes->data(), bytes->size());
  return offer;
}

// Built in one block of the right size: a chain of temporaries would free
// copies of the secret unwiped, and so would growing the text.
std::string pairing_link(const PairingOffer& offer) {
  auto k = percent_encode_component(offer.k);
  auto s = percent_encode_component(offer.s);
  auto n = percent_encode_component(offer.n);
  constexpr std::string_view kHead = "hoplark://pair?k=", kS = "&s=", kN = "&n=", kTail = "&v=1";
  std::string out;
  out.reserve(kHead.size() + k.size() + kS.size() + s.size() + kN.size() + n.size() + kTail.size());
  out.append(kHead).append(k).append(kS).append(s).append(kN).append(n).append(kTail);
  // The encoded secret is wiped once it has been copied into out; k and n are not secret and are
  // left alone.
  secure_wipe(s);
  return out;
}

PairingOffer::~PairingOffer() {
  secure_wipe(s);
}

OfferCopy::~OfferCopy() {
  secure_wipe(s);
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (kept_byte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble, then low: byte 0x20 gives "%20", and 0xE9 gives "%E9".
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::optional<OfferCopy> PairingOfferSlot::current(MonoTime now) const {
  // Unlike take, this hides the offer at exactly `expires`; the offer itself stays in the slot.
  if (!offer_ || !(now < offer_->expires)) return std::nullopt;
  return OfferCopy{offer_->k, offer_->s, offer_->n, offer_->expires};
}

Result<OfferCopy> PairingOfferSlot::start(std::string_view k, std::string_view n, MonoTime now) {
  auto offer = new_pairing_offer(k, n, now);
  if (!offer) return std::unexpected(offer.error());
  // Assigning over an earlier offer replaces it, so a secret from a previous start no longer
  // matches.
  offer_ = std::move(*offer);
  return OfferCopy{offer_->k, offer_->s, offer_->n, offer_->expires};
}

bool PairingOfferSlot::take_if_matches(std::optional<std::string_view> presented, MonoTime now) {
  if (!offer_) return false;
  if (!offer_->take(presented, now)) return false;
  // Emptying the slot on success makes the secret usable once; a refused attempt has already
  // returned and leaves the offer untouched.
  offer_.reset();
  return true;
}

}  // namespace hoplark::wire
