#include <gtest/gtest.h>

#include <set>

#include "wire/pairing.h"

namespace hoplark::wire {
namespace {

using namespace std::chrono_literals;

// A fixed monotonic instant, so that offsets such as +120s and +1ns compare exactly.
const MonoTime kNow = MonoTime(1000s);
// Has the same shape as a fresh secret: 32 lowercase hex digits.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

TEST(PairingOfferTest, FreshSecretsAre32LowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto offer = new_pairing_offer("key", "PC", kNow);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->s.size(), 32u);
    EXPECT_EQ(offer->s.find_first_not_of("0123456789abcdef"), std::string::npos) << offer->s;
    EXPECT_EQ(offer->expires, kNow + 120s);
    EXPECT_FALSE(offer->taken);
    seen.insert(offer->s);
  }
  // Twenty offers give twenty different secrets; a repeat would fail here.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(PairingOfferTest, TakeAcceptsTheSecretOnceUpToExpiry) {
  struct Case {
    std::optional<std::string> presented;
    MonoTime now;
    bool accepted;
  };
  // The expiry is inclusive, so kNow + 120s passes and 1 ns later fails. Matching is exact and
  // case-sensitive, so a longer, shorter, empty or uppercase secret fails, and so does no secret
  // at all.
  const Case cases[] = {
      {kSecret, kNow, true},
      {kSecret, kNow + 120s, true},
      {kSecret, kNow + 120s + 1ns, false},
      {kSecret + "0", kNow, false},
      {kSecret.substr(0, 31), kNow, false},
      {"", kNow, false},
      {"0123456789ABCDEF0123456789ABCDEF", kNow, false},
      {std::nullopt, kNow, false},
  };
  for (const auto& c : cases) {
    auto offer = PairingOffer::make("k", kSecret, "n", kNow);
    std::optional<std::string_view> presented;
    if (c.presented) presented = *c.presented;
    EXPECT_EQ(offer.take(presented, c.now), c.accepted) << c.presented.value_or("<none>");
    // taken is set only by a take that was accepted.
    EXPECT_EQ(offer.taken, c.accepted);
  }
  auto offer = PairingOffer::make("k", kSecret, "n", kNow);
  EXPECT_TRUE(offer.take(kSecret, kNow));
  // A second take with the right secret fails, because an offer can be used only once.
  EXPECT_FALSE(offer.take(kSecret, kNow));
  EXPECT_TRUE(offer.taken);
}

TEST(PairingLinkTest, PercentEncoding) {
  struct Case {
    std::string in, out;
  };
  // Space, & = # % and the control bytes become %XX with uppercase hex, and UTF-8 bytes are
  // encoded one by one. Letters, digits, - . _ ~ and the listed marks, including + : @ / ?, pass
  // through unchanged.
  const Case cases[] = {
      {"Anna's PC", "Anna's%20PC"},
      {"a&b=c", "a%26b%3Dc"},
      {"\xc3\xa9", "%C3%A9"},
      {"#%+", "%23%25+"},
      {"-._~!$'()*+,;:@/?", "-._~!$'()*+,;:@/?"},
      {"AZaz09", "AZaz09"},
      {std::string("\x00\x1f\x7f\"<>[]\\^`{|}", 14), "%00%1F%7F%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
}

TEST(PairingLinkTest, LinkOfAnOffer) {
  auto offer = PairingOffer::make("d75a9801", kSecret, "Anna's PC", kNow);
  // The query order is k, s, n, then v=1. Only the name needed encoding here, and an empty name
  // still leaves n= in place.
  EXPECT_EQ(pairing_link(offer), "hoplark://pair?k=d75a9801&s=" + kSecret + "&n=Anna's%20PC&v=1");
  auto nameless = PairingOffer::make("k", "s", "", kNow);
  EXPECT_EQ(pairing_link(nameless), "hoplark://pair?k=k&s=s&n=&v=1");
}

TEST(PairingOfferSlotTest, ShowsTheOfferOnlyBeforeExpiry) {
  PairingOfferSlot slot;
  EXPECT_FALSE(slot.current(kNow));
  auto started = slot.start("key", "PC", kNow);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->k, "key");
  EXPECT_EQ(started->n, "PC");
  EXPECT_EQ(started->expires, kNow + 120s);
  auto shown = slot.current(kNow + 120s - 1ns);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->s, started->s);
  // current hides the offer at exactly the expiry, though it was still shown one nanosecond
  // earlier.
  EXPECT_FALSE(slot.current(kNow + 120s));
  // Expired, the offer is hidden but still held.
  EXPECT_TRUE(slot.holds_offer());
  // A take at exactly the expiry still works, although the offer is no longer shown.
  EXPECT_TRUE(slot.take_if_matches(started->s, kNow + 120s));
  EXPECT_FALSE(slot.holds_offer());
}

TEST(PairingOfferSlotTest, TakingUsesTheOfferUpOnlyWhenItMatches) {
  PairingOfferSlot slot;
  EXPECT_FALSE(slot.take_if_matches(kSecret, kNow));
  auto first = slot.start("key", "PC", kNow);
  ASSERT_TRUE(first);
  auto second = slot.start("key", "PC", kNow + 1s);
  ASSERT_TRUE(second);
  ASSERT_NE(first->s, second->s);
  // The replaced secret is refused from now on.
  EXPECT_FALSE(slot.take_if_matches(first->s, kNow + 2s));
  // A missing, wrong or expired secret fails without using the offer up, as holds_offer shows
  // below.
  EXPECT_FALSE(slot.take_if_matches(std::nullopt, kNow + 2s));
  EXPECT_FALSE(slot.take_if_matches("wrong", kNow + 2s));
  EXPECT_FALSE(slot.take_if_matches(second->s, kNow + 1s + 120s + 1ns));
  EXPECT_TRUE(slot.holds_offer());
  // The matching take empties the slot, so the same secret is refused afterwards.
  EXPECT_TRUE(slot.take_if_matches(second->s, kNow + 2s));
  EXPECT_FALSE(slot.holds_offer());
  EXPECT_FALSE(slot.current(kNow + 2s));
  EXPECT_FALSE(slot.take_if_matches(second->s, kNow + 2s));
}

TEST(PairingOfferSlotTest, ClearEmptiesTheSlot) {
  PairingOfferSlot slot;
  // Clearing an empty slot has no effect.
  slot.clear();
  EXPECT_FALSE(slot.holds_offer());
  auto started = slot.start("key", "PC", kNow);
  ASSERT_TRUE(started);
  slot.clear();
  EXPECT_FALSE(slot.current(kNow));
  EXPECT_FALSE(slot.take_if_matches(started->s, kNow));
}

}  // namespace
}  // namespace hoplark::wire
