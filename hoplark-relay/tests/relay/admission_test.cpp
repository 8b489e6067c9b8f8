// The connection counts shared by the relay's TCP services: each cap refuses
// the next connection until a place is given back, sources group IPv6 by /64
// and mapped IPv4 with IPv4, networks group IPv4 by /24 and IPv6 by /56, and
// the process's descriptor budget counts every service's connections
// together.
#include <gtest/gtest.h>

#include <vector>

#include "relay/admission.h"

namespace hoplark::relay {
namespace {

asio::ip::address at(const char* text) {
  return asio::ip::make_address(text);
}

TEST(ConnectionLimitsTest, EachCapRefusesTheNextConnectionUntilAPlaceIsGivenBack) {
  struct Case {
    const char* what;
    std::size_t total, per_source, per_network, budget;
    std::vector<const char*> held;
    const char* refused;
    const char* other;  // admitted beside them, or null when refused too
  };
  const Case cases[] = {
      {"in all", 2, 100, 100, 0, {"10.0.0.1", "10.0.0.2"}, "10.0.0.3", nullptr},
      {"from one address", 100, 2, 100, 0, {"10.0.0.1", "10.0.0.1"}, "10.0.0.1", "10.0.0.2"},
      {"from one IPv6 /64", 100, 2, 100, 0, {"2001:db8::1", "2001:db8::2"}, "2001:db8::ffff:1", "2001:db8:0:1::1"},
      {"from an IPv4 address mapped into IPv6",
       100,
       2,
       100,
       0,
       {"10.0.0.1", "::ffff:10.0.0.1"},
       "10.0.0.1",
       "10.0.0.2"},
      {"from one IPv4 /24", 100, 2, 3, 0, {"10.0.0.1", "10.0.0.2", "::ffff:10.0.0.3"}, "10.0.0.254", "10.0.1.1"},
      // Three /64s of one /56, each under its own cap.
      {"from one IPv6 /56",
       100,
       2,
       3,
       0,
       {"2001:db8:0:1::1", "2001:db8:0:2::1", "2001:db8:0:ff::1"},
       "2001:db8:0:3::1",
       "2001:db8:0:100::1"},
      {"by the descriptor budget", 100, 100, 100, 2, {"10.0.0.1", "10.0.0.2"}, "10.0.0.3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto budget = c.budget ? std::make_shared<DescriptorBudget>(c.budget) : nullptr;
    auto limits = ConnectionLimits::make({c.total, c.per_source, c.per_network}, budget);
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
  auto https = ConnectionLimits::make({100, 100, 100}, budget);
  auto dns = ConnectionLimits::make({100, 100, 100}, budget);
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

}  // namespace
}  // namespace hoplark::relay
