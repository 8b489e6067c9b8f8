// The connection counts shared by the relay's TCP services: each cap refuses
// the next connection until a place is given back, sources group IPv6 by /64
// and mapped IPv4 with IPv4, networks group IPv4 by /24 and IPv6 by /56,
// sites group IPv6 by /48 and IPv4 by /24, each site opens new connections
// at its rate on a given clock, and the process's descriptor budget counts
// every service's connections together.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "relay/admission.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;

asio::ip::address at(const char* text) {
  return asio::ip::make_address(text);
}

// A rate no case here reaches.
constexpr ArrivalRate kUnlimited{.per_second = 1e6, .burst = 1'000'000};

ConnectionCaps caps(std::size_t total, std::size_t per_source, std::size_t per_network, std::size_t per_site = 100) {
  return {.total = total,
          .per_source = per_source,
          .per_network = per_network,
          .per_site = per_site,
          .new_per_site = kUnlimited};
}

TEST(ConnectionLimitsTest, EachCapRefusesTheNextConnectionUntilAPlaceIsGivenBack) {
  struct Case {
    const char* what;
    std::size_t total, per_source, per_network, per_site, budget;
    std::vector<const char*> held;
    const char* refused;
    const char* other;  // admitted beside them, or null when refused too
  };
  const Case cases[] = {
      {"in all", 2, 100, 100, 100, 0, {"10.0.0.1", "10.0.0.2"}, "10.0.0.3", nullptr},
      {"from one address", 100, 2, 100, 100, 0, {"10.0.0.1", "10.0.0.1"}, "10.0.0.1", "10.0.0.2"},
      {"from one IPv6 /64", 100, 2, 100, 100, 0, {"2001:db8::1", "2001:db8::2"}, "2001:db8::ffff:1", "2001:db8:0:1::1"},
      {"from an IPv4 address mapped into IPv6",
       100,
       2,
       100,
       100,
       0,
       {"10.0.0.1", "::ffff:10.0.0.1"},
       "10.0.0.1",
       "10.0.0.2"},
      {"from one IPv4 /24", 100, 2, 3, 100, 0, {"10.0.0.1", "10.0.0.2", "::ffff:10.0.0.3"}, "10.0.0.254", "10.0.1.1"},
      // Three /64s of one /56, each under its own cap.
      {"from one IPv6 /56",
       100,
       2,
       3,
       100,
       0,
       {"2001:db8:0:1::1", "2001:db8:0:2::1", "2001:db8:0:ff::1"},
       "2001:db8:0:3::1",
       "2001:db8:0:100::1"},
      // Four /56s of one /48, each under its own cap.
      {"from one IPv6 /48",
       100,
       2,
       3,
       4,
       0,
       {"2001:db8:0:100::1", "2001:db8:0:200::1", "2001:db8:0:300::1", "2001:db8:0:ff00::1"},
       "2001:db8:0:400::1",
       "2001:db8:1::1"},
      // For IPv4 the site is the /24 again.
      {"from one IPv4 /24 at its site's cap",
       100,
       2,
       100,
       3,
       0,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"},
       "10.0.0.4",
       "10.0.1.1"},
      {"by the descriptor budget", 100, 100, 100, 100, 2, {"10.0.0.1", "10.0.0.2"}, "10.0.0.3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = c.budget ? std::make_shared<DescriptorBudget>(c.budget) : nullptr;
    auto limits = ConnectionLimits::make(caps(c.total, c.per_source, c.per_network, c.per_site), budget);
    std::vector<Admission> held;
    for (const char* a : c.held) {
      auto place = limits->admit(at(a));
      ASSERT_TRUE(place) << a;
      held.push_back(std::move(*place));
    }
    EXPECT_FALSE(limits->admit(at(c.refused)));
    if (c.other) {
      EXPECT_TRUE(limits->admit(at(c.other)));
    } else {
      EXPECT_FALSE(limits->admit(at("192.0.2.1")));
    }
    // The place taken for `other` was given back at once; one of the held
    // ones now makes room for the refused source.
    EXPECT_EQ(limits->open(), c.held.size());
    held.erase(held.begin());
    EXPECT_EQ(limits->open(), c.held.size() - 1);
    EXPECT_TRUE(limits->admit(at(c.refused)));
    if (budget) {
      EXPECT_EQ(budget->used(), c.held.size() - 1);
    }
  }
}

TEST(ConnectionLimitsTest, TheDescriptorBudgetCountsEveryServiceTogether) {
  auto budget = std::make_shared<DescriptorBudget>(3);
  auto https = ConnectionLimits::make(caps(100, 100, 100), budget);
  auto dns = ConnectionLimits::make(caps(100, 100, 100), budget);
  auto a = https->admit(at("10.0.0.1"));
  auto b = dns->admit(at("10.0.0.2"));
  auto c = dns->admit(at("10.0.0.3"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(budget->used(), 3u);
  EXPECT_FALSE(https->admit(at("10.0.0.4"))) << "the DNS side holds the rest of the budget";
  EXPECT_FALSE(dns->admit(at("10.0.0.4")));
  // Moving a place keeps one count; ending it gives it back to either side.
  Admission moved = std::move(*c);
  c.reset();
  EXPECT_EQ(budget->used(), 3u);
  { Admission gone = std::move(moved); }
  EXPECT_EQ(budget->used(), 2u);
  EXPECT_EQ(dns->open(), 1u);
  EXPECT_TRUE(https->admit(at("10.0.0.4")));
}

// A site's burst spent, its next connection waits for the rate whichever of
// its /56s and /64s it comes from, and whatever places were given back; a
// connection refused by a cap spends nothing; other sites have their own
// buckets, and a site's bucket is forgotten once it has filled up again.
TEST(ConnectionLimitsTest, EachSiteOpensNewConnectionsAtItsRate) {
  auto clock = std::make_shared<ManualClock>();
  auto limits = ConnectionLimits::make({.total = 100,
                                        .per_source = 1,
                                        .per_network = 100,
                                        .per_site = 100,
                                        .new_per_site = {.per_second = 2, .burst = 3}},
                                       nullptr, clock);
  std::vector<Admission> held;
  auto admit = [&](const char* from) {
    auto place = limits->admit(at(from));
    if (place) held.push_back(std::move(*place));
    return place.has_value();
  };
  ASSERT_TRUE(admit("2001:db8:0:100::1"));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(admit("2001:db8:0:100::2")) << "over its source's cap";
  ASSERT_TRUE(admit("2001:db8:0:200::1"));
  ASSERT_TRUE(admit("2001:db8:0:201::1"));
  EXPECT_FALSE(admit("2001:db8:0:300::1")) << "the burst is spent";
  held.clear();
  EXPECT_FALSE(admit("2001:db8:0:300::1")) << "places given back are not a rate given back";
  EXPECT_TRUE(admit("2001:db8:1::1")) << "another /48";
  EXPECT_TRUE(admit("192.0.2.1")) << "an IPv4 /24";
  EXPECT_EQ(limits->sites_timed(), 3u);

  clock->advance(499ms);
  EXPECT_FALSE(admit("2001:db8:0:300::1"));
  clock->advance(1ms);
  EXPECT_TRUE(admit("2001:db8:0:300::1"));
  EXPECT_FALSE(admit("2001:db8:0:400::1"));
  // Quiet for longer than a whole burst takes to come back: the buckets of
  // all three sites are full again, and only the one heard from now is kept.
  clock->advance(1500ms);
  EXPECT_TRUE(admit("2001:db8:2::1"));
  EXPECT_EQ(limits->sites_timed(), 1u);
  for (const char* from : {"2001:db8:0:500::1", "2001:db8:0:600::1", "2001:db8:0:700::1"}) EXPECT_TRUE(admit(from));
  EXPECT_FALSE(admit("2001:db8:0:800::1"));
}

}  // namespace
}  // namespace hoplark::relay
