// The DNS rate limit on a controlled clock: the rate, the burst and the slip;
// answers counted apart by network and by what they say, so that a forged
// flood of one question silences neither that network's other answers nor
// its askers with a valid cookie; and a full table, where newcomers still
// get their own rate. Then the keyed hash the table is placed by.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "relay/dns_rate_limit.h"
#include "relay/siphash.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using V = DnsRateVerdict;

const SipKey kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<std::uint8_t> name(const std::string& text) {
  return {text.begin(), text.end()};
}

const std::vector<std::uint8_t> kRecord = name("record"), kOther = name("other"), kZoneName = name("zone");

TEST(DnsRateLimitTest, PastTheRateEveryNthAnswerSlipsAndTheRestAreDropped) {
  auto clock = std::make_shared<ManualClock>();
  DnsRateLimit limit(DnsRateOptions{3, 2, 65536}, kSecret, clock);
  auto take = [&](const char* from, int n) {
    std::vector<V> out;
    for (int i = 0; i < n; ++i)
      out.push_back(limit.take(asio::ip::make_address(from), DnsAnswerKind::Positive, kRecord));
    return out;
  };
  EXPECT_EQ(take("10.0.0.1", 7), (std::vector<V>{V::Answer, V::Answer, V::Answer, V::Drop, V::Slip, V::Drop, V::Slip}));
  // Its /24 is one source, seen through the dual-stack socket too; the next
  // /24 is another.
  EXPECT_EQ(take("10.0.0.200", 2), (std::vector<V>{V::Drop, V::Slip}));
  EXPECT_EQ(take("::ffff:10.0.0.9", 1), (std::vector<V>{V::Drop}));
  EXPECT_EQ(take("10.0.1.1", 1), (std::vector<V>{V::Answer}));
  // A third of a second brings one answer back; a second brings the burst.
  clock->advance(334ms);
  EXPECT_EQ(take("10.0.0.1", 2), (std::vector<V>{V::Answer, V::Drop}));
  clock->advance(5s);
  EXPECT_EQ(take("10.0.0.1", 4), (std::vector<V>{V::Answer, V::Answer, V::Answer, V::Drop}));
  // A clock that steps back refills nothing.
  clock->advance(-60s);
  EXPECT_EQ(take("10.0.0.1", 1), (std::vector<V>{V::Slip}));

  // IPv6: a /56 is one source.
  EXPECT_EQ(take("2001:db8:0:1::1", 3), (std::vector<V>{V::Answer, V::Answer, V::Answer}));
  EXPECT_EQ(take("2001:db8:0:ff::2", 1), (std::vector<V>{V::Drop}));
  EXPECT_EQ(take("2001:db8:0:100::1", 1), (std::vector<V>{V::Answer}));

  // A slip of one sends every answer past the rate truncated.
  DnsRateLimit every(DnsRateOptions{1, 1, 65536}, kSecret, clock);
  auto a = asio::ip::make_address("192.0.2.1");
  EXPECT_EQ(every.take(a, DnsAnswerKind::Positive, kRecord), V::Answer);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(every.take(a, DnsAnswerKind::Positive, kRecord), V::Slip);
}

// Forged questions for one record from all over a resolver's /24, a
// thousand a second for two seconds, while the resolver asks its own
// questions fifty times a second each: five times the rate.
TEST(DnsRateLimitTest, AFloodFromOneNetworkLeavesItsCookiedAndOtherAnswersTheirOwnRate) {
  constexpr int kRate = 10;
  auto clock = std::make_shared<ManualClock>();
  // The network asks for five kinds of answer at the rate each: its
  // allowance for all answers together is five times the rate, so that
  // only the kinds are what this test sees.
  DnsRateLimit limit(DnsRateOptions{kRate, 2, 65536, 5}, kSecret, clock);
  // What one bucket gives over the two seconds: its burst and two seconds
  // at the rate (less the last part of a token).
  constexpr int kOwn = 3 * kRate;
  struct Case {
    const char* what;
    const char* from;
    DnsAnswerKind kind;
    std::vector<std::uint8_t> name;
    bool proven;
    int at_least, at_most;  // of 100 asked
  };
  const std::vector<Case> cases = {
      {"the flooded record, with a valid cookie", "192.0.2.53", DnsAnswerKind::Positive, kRecord, true, 100, 100},
      {"the flooded record, without one", "192.0.2.53", DnsAnswerKind::Positive, kRecord, false, 0, 2},
      {"another record", "192.0.2.53", DnsAnswerKind::Positive, kOther, false, kOwn - 2, kOwn},
      {"NXDOMAIN", "192.0.2.53", DnsAnswerKind::NxDomain, kZoneName, false, kOwn - 2, kOwn},
      {"NODATA", "192.0.2.53", DnsAnswerKind::NoData, kZoneName, false, kOwn - 2, kOwn},
      {"an error", "192.0.2.53", DnsAnswerKind::Error, {}, false, kOwn - 2, kOwn},
      {"the flooded record, to another network", "192.0.3.53", DnsAnswerKind::Positive, kRecord, false, kOwn - 2, kOwn},
  };
  std::vector<int> answered(cases.size(), 0);
  int flood_answered = 0;
  for (int ms = 0; ms < 2000; ++ms) {
    clock->advance(1ms);
    auto forged = asio::ip::make_address(fmt::format("192.0.2.{}", ms % 256));
    flood_answered += limit.take(forged, DnsAnswerKind::Positive, kRecord) == V::Answer;
    if (ms % 20 != 10) continue;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      answered[i] += limit.take(asio::ip::make_address(c.from), c.kind, c.name, c.proven) == V::Answer;
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_GE(answered[i], cases[i].at_least) << cases[i].what;
    EXPECT_LE(answered[i], cases[i].at_most) << cases[i].what;
  }
  // The flood itself gets one bucket's worth.
  EXPECT_GE(flood_answered, kOwn - 2);
  EXPECT_LE(flood_answered, kOwn);
}

// Reflection through many names: 64 records, and questions for all of them
// forged from a victim's /24 at 20,000 a second for two seconds. Each name's
// bucket alone lets 64 times the rate through; the network's bucket holds
// all the answers to a few times the rate, while another network and the
// victim's askers with a valid cookie keep theirs.
TEST(DnsRateLimitTest, AFloodOverManyNamesGetsANetworkNoMoreThanItsAllowanceOfAllAnswers) {
  constexpr std::uint32_t kRate = 100;
  std::vector<std::vector<std::uint8_t>> names;
  for (int i = 0; i < 64; ++i) names.push_back(name(fmt::format("record-{}", i)));
  struct Case {
    const char* what;
    std::uint32_t network_factor;
    int at_least, at_most;  // whole answers to the victim's network
  };
  // A bucket gives its burst and two seconds at its rate, less the last
  // part of a token.
  const Case cases[] = {
      {"four times the rate for the network", 4, 4 * 3 * kRate - 2, 4 * 3 * kRate},
      {"the network's allowance lifted: each name's own rate", 1000, 64 * (3 * kRate - 2), 64 * 3 * kRate},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    DnsRateLimit limit(DnsRateOptions{kRate, 2, 65536, c.network_factor}, kSecret, clock);
    int answered = 0, slipped = 0, other = 0, proven = 0;
    constexpr int kQuestions = 40'000;
    for (int i = 0; i < kQuestions; ++i) {
      clock->advance(50us);
      auto forged = asio::ip::make_address(fmt::format("192.0.2.{}", i % 256));
      auto v = limit.take(forged, DnsAnswerKind::Positive, names[static_cast<std::size_t>(i) % names.size()]);
      answered += v == V::Answer;
      slipped += v == V::Slip;
      if (i % 400 != 0) continue;
      // Fifty times a second each: within the rate.
      other += limit.take(asio::ip::make_address("198.51.100.53"), DnsAnswerKind::Positive, names[0]) == V::Answer;
      proven += limit.take(asio::ip::make_address("192.0.2.53"), DnsAnswerKind::Positive, names[0], true) == V::Answer;
    }
    EXPECT_GE(answered, c.at_least) << c.what;
    EXPECT_LE(answered, c.at_most) << c.what;
    // Past the allowance at most one in two goes out, cut to its question
    // (an answer in between starts the count again).
    EXPECT_LE(slipped, (kQuestions - answered) / 2 + 64) << c.what;
    EXPECT_GE(slipped, (kQuestions - answered) / 3) << c.what;
    EXPECT_EQ(other, kQuestions / 400) << c.what;
    EXPECT_EQ(proven, kQuestions / 400) << c.what;
  }
}

// A table of 64 while new networks come a thousand a second, each asking
// once: a newcomer that then keeps asking ten times a second gets all its
// answers, and the table never grows past its size. (One bucket for every
// network not in the table would give the newcomers a hundred answers a
// second between them.)
TEST(DnsRateLimitTest, ATableFullOfNewcomersStillGivesEachNewcomerItsOwnRate) {
  auto clock = std::make_shared<ManualClock>();
  DnsRateLimit limit(DnsRateOptions{100, 2, 64}, kSecret, clock);
  auto resolvers = {asio::ip::make_address("198.51.100.1"), asio::ip::make_address("2001:db8:77::1")};
  int asked = 0, answered = 0, flood_answered = 0;
  for (int ms = 0; ms < 3000; ++ms) {
    clock->advance(1ms);
    auto forged = asio::ip::make_address(fmt::format("10.{}.{}.1", ms / 256, ms % 256));
    flood_answered += limit.take(forged, DnsAnswerKind::NxDomain, kZoneName) == V::Answer;
    // The resolvers start once the table is full.
    if (ms < 500 || ms % 100 != 0) continue;
    for (const auto& r : resolvers) {
      ++asked;
      answered += limit.take(r, DnsAnswerKind::Positive, kRecord) == V::Answer;
    }
  }
  EXPECT_EQ(limit.tracked(), 64u);
  EXPECT_EQ(answered, asked);
  // Each forged network asks once, within its own rate.
  EXPECT_EQ(flood_answered, 3000);
}

// When every slot a newcomer may take holds a bucket still counting, the
// newcomer shares one of those few, not one bucket with every newcomer.
TEST(DnsRateLimitTest, NewcomersToATableOfBusyBucketsDoNotAllShareOne) {
  auto clock = std::make_shared<ManualClock>();
  DnsRateLimit limit(DnsRateOptions{100, 2, 8}, kSecret, clock);
  // Eight networks take a tenth of their burst: no bucket has it all.
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 10; ++j)
      limit.take(asio::ip::make_address(fmt::format("10.0.{}.1", i)), DnsAnswerKind::Positive, kRecord);
  ASSERT_EQ(limit.tracked(), 8u);
  // Two hundred newcomers, once each: one shared bucket would answer a
  // hundred of them.
  int answered = 0;
  for (int i = 0; i < 200; ++i)
    answered +=
        limit.take(asio::ip::make_address(fmt::format("10.1.{}.1", i)), DnsAnswerKind::Positive, kRecord) == V::Answer;
  EXPECT_EQ(answered, 200);
  EXPECT_EQ(limit.tracked(), 8u);
}

// The vectors of the SipHash paper's appendix and its reference code: key
// 00 01 .. 0f, messages 00 01 .. of each length.
TEST(SipHashTest, MatchesTheReferenceVectors) {
  SipKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> message;
  for (std::uint8_t i = 0; i < 16; ++i) message.push_back(i);
  struct Case {
    std::size_t length;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(siphash24(key, std::span(message.data(), c.length)), c.expected) << c.length << " bytes";
}

}  // namespace
}  // namespace hoplark::relay
