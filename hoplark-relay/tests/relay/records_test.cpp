// The record store's bounds: records live for a while after their last
// renewal, one source address and one network hold only so many ids, new
// ids from one network come at its rate while renewals always get in, and
// stamps far from the relay's clock either way are refused. The clocks are
// given, so no test waits.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "link/address/address_record.h"
#include "link_testing/host_keys.h"
#include "relay/server.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using link::link_testing::key_of;

constexpr std::uint64_t kNowMs = 1'800'000'000'000;  // 2027

asio::ip::address from_text(const std::string& text) {
  return asio::ip::make_address(text);
}

struct Signed {
  link::EndpointId id;
  std::vector<std::uint8_t> bytes;
};

Signed record(std::uint8_t n, std::uint64_t stamp_ms) {
  auto key = key_of(n);
  link::EndpointId id = ed25519_public_key(key.seed());
  return {id, link::sign_address_record({.id = id, .stamp_ms = stamp_ms, .relays = {}, .addresses = {}}, key).value()};
}

class RecordStoreTest : public ::testing::Test {
 protected:
  RecordStore store_{RecordLimits{.max_records = 8, .max_ids_per_source = 3, .lifetime = 15min}};
  MonoTime t0_ = std::chrono::steady_clock::now();
};

TEST_F(RecordStoreTest, ARecordLivesWhileItsHostRepublishesAndGoesWhenItStops) {
  auto a = record(1, kNowMs);
  ASSERT_FALSE(store_.put(a.id, a.bytes, kNowMs, t0_, from_text("192.0.2.1")));
  // Renewed every five minutes, it outlives its first lifetime.
  for (int i = 1; i <= 4; ++i) {
    auto again = record(1, kNowMs + static_cast<std::uint64_t>(i) * 300'000);
    ASSERT_FALSE(store_.put(again.id, again.bytes, kNowMs + static_cast<std::uint64_t>(i) * 300'000, t0_ + i * 5min,
                            from_text("192.0.2.1")));
  }
  EXPECT_TRUE(store_.get(a.id, t0_ + 20min + 14min));
  // Not renewed for a whole lifetime: gone, and its source's slot with it.
  EXPECT_FALSE(store_.get(a.id, t0_ + 20min + 15min));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(RecordStoreTest, OneSourceHoldsOnlySoManyIdsUntilTheirRecordsExpire) {
  for (std::uint8_t n = 1; n <= 3; ++n) {
    auto r = record(n, kNowMs);
    ASSERT_FALSE(store_.put(r.id, r.bytes, kNowMs, t0_, from_text("192.0.2.1")));
  }
  auto fourth = record(4, kNowMs);
  auto refused = store_.put(fourth.id, fourth.bytes, kNowMs, t0_, from_text("192.0.2.1"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->text, "too many address records from one address");
  // Another source is not held back, and the full source may still renew
  // the ids it holds.
  EXPECT_FALSE(store_.put(fourth.id, fourth.bytes, kNowMs, t0_, from_text("192.0.2.2")));
  auto renewed = record(1, kNowMs + 1);
  EXPECT_FALSE(store_.put(renewed.id, renewed.bytes, kNowMs + 1, t0_ + 1min, from_text("192.0.2.1")));
  // Once the unrenewed records expire the source has room again.
  auto later = record(5, kNowMs + 900'000);
  EXPECT_FALSE(store_.put(later.id, later.bytes, kNowMs + 900'000, t0_ + 15min, from_text("192.0.2.1")));
}

TEST_F(RecordStoreTest, AFullStoreRefusesNewIdsUntilRecordsExpire) {
  for (std::uint8_t n = 1; n <= 8; ++n) {
    auto r = record(n, kNowMs);
    ASSERT_FALSE(store_.put(r.id, r.bytes, kNowMs, t0_, from_text(fmt::format("192.0.2.{}", n))));
  }
  auto more = record(9, kNowMs);
  auto refused = store_.put(more.id, more.bytes, kNowMs, t0_ + 1min, from_text("192.0.2.9"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 507);
  EXPECT_FALSE(store_.put(more.id, more.bytes, kNowMs, t0_ + 15min, from_text("192.0.2.9")));
  EXPECT_EQ(store_.size(), 1u);
}

TEST_F(RecordStoreTest, StampsFarFromTheRelaysClockAreRefusedEvenIntoAnEmptySlot) {
  struct Case {
    const char* name;
    std::uint64_t stamp_ms;
    const char* refusal;  // null: stored
  };
  const Case cases[] = {
      {"from 1970", 1'000, "an address record stamped too long ago"},
      {"older than a lifetime", kNowMs - 15 * 60'000 - 1, "an address record stamped too long ago"},
      {"just within a lifetime", kNowMs - 15 * 60'000 + 1'000, nullptr},
      {"a little ahead (clock skew)", kNowMs + 60'000, nullptr},
      {"far ahead", kNowMs + 11 * 60'000, "an address record stamped in the future"},
  };
  std::uint8_t n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = record(n++, c.stamp_ms);
    auto refused = store_.put(r.id, r.bytes, kNowMs, t0_, from_text("192.0.2.1"));
    if (c.refusal) {
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 400);
      EXPECT_EQ(refused->text, c.refusal);
      EXPECT_FALSE(store_.get(r.id, t0_));
    } else {
      EXPECT_FALSE(refused) << refused->text;
    }
  }
}

// A network tries to fill the store from as many of its sources as it
// takes; it stops at its own cap, far below the total, a host from another
// network still stores its record, and every id the network holds can still
// be renewed.
TEST(RecordStoreNetworks, NoNetworkFillsTheStoreAndItsHeldIdsAreStillRenewed) {
  struct Case {
    const char* what;
    std::string (*source)(int);  // the i-th source of the network
    std::size_t cap;
  };
  const Case cases[] = {
      {"one IPv6 /56 over its /64s", [](int i) { return fmt::format("2001:db8:0:1{:02x}::1", i); }, 4},
      {"one IPv6 /48 over its /56s", [](int i) { return fmt::format("2001:db8:0:{:x}00::1", i + 1); }, 6},
      {"one IPv4 /24 over its addresses", [](int i) { return fmt::format("198.51.100.{}", i + 1); }, 5},
      {"one IPv4 /24 mapped into IPv6", [](int i) { return fmt::format("::ffff:198.51.100.{}", i + 1); }, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t0 = std::chrono::steady_clock::now();
    RecordStore store(RecordLimits{.max_records = 20,
                                   .max_ids_per_source = 2,
                                   .max_ids_per_ipv6_56 = 4,
                                   .max_ids_per_ipv6_48 = 6,
                                   .max_ids_per_ipv4_24 = 5,
                                   .new_ids_per_minute = 6'000,
                                   .new_ids_burst = 100,
                                   .lifetime = 15min});
    std::vector<Signed> held;
    std::optional<RecordStore::Refusal> refused;
    for (int i = 0; i < 20; ++i) {
      auto r = record(static_cast<std::uint8_t>(i + 1), kNowMs);
      refused = store.put(r.id, r.bytes, kNowMs, t0 + i * 1s, from_text(c.source(i)));
      if (refused) break;
      held.push_back(r);
    }
    EXPECT_EQ(held.size(), c.cap);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->text, "too many address records from one network");
    auto host = record(100, kNowMs);
    EXPECT_FALSE(store.put(host.id, host.bytes, kNowMs, t0 + 30s, from_text("203.0.113.7")));
    for (std::size_t i = 0; i < held.size(); ++i) {
      auto renewed = record(static_cast<std::uint8_t>(i + 1), kNowMs + 300'000);
      EXPECT_FALSE(
          store.put(renewed.id, renewed.bytes, kNowMs + 300'000, t0 + 5min, from_text(c.source(static_cast<int>(i)))));
    }
    EXPECT_EQ(store.size(), c.cap + 1);
  }
}

// From one network new ids come at most a burst at once and then at its
// rate, whichever of its sources they come from; other networks have their
// own, and renewals of the ids it holds are never counted.
TEST(RecordStoreNetworks, NewIdsFromOneNetworkComeAtItsRateWhileRenewalsAlwaysGetIn) {
  auto t0 = std::chrono::steady_clock::now();
  RecordStore store(RecordLimits{.max_records = 100,
                                 .max_ids_per_source = 100,
                                 .max_ids_per_ipv6_56 = 100,
                                 .max_ids_per_ipv6_48 = 100,
                                 .max_ids_per_ipv4_24 = 100,
                                 .new_ids_per_minute = 60,
                                 .new_ids_burst = 3,
                                 .lifetime = 15min});
  auto put = [&](std::uint8_t n, std::uint64_t stamp, MonoTime when, const char* from) {
    auto r = record(n, stamp);
    return store.put(r.id, r.bytes, stamp, when, from_text(from));
  };
  for (std::uint8_t n = 1; n <= 3; ++n)
    ASSERT_FALSE(put(n, kNowMs, t0, n % 2 ? "2001:db8:0:100::1" : "2001:db8:0:ff00::1"));
  auto refused = put(4, kNowMs, t0, "2001:db8:0:ab00::1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->text, "new address records from one network are coming too fast");
  EXPECT_FALSE(put(5, kNowMs, t0, "2001:db8:1::1")) << "another /48";
  EXPECT_FALSE(put(6, kNowMs, t0, "198.51.100.1")) << "an IPv4 /24";
  for (std::uint8_t n = 1; n <= 3; ++n) EXPECT_FALSE(put(n, kNowMs + n, t0 + 1s, "2001:db8:0:100::1")) << "renewed";
  EXPECT_TRUE(put(4, kNowMs, t0 + 999ms, "2001:db8:0:ab00::1"));
  EXPECT_FALSE(put(4, kNowMs, t0 + 1s, "2001:db8:0:ab00::1"));
  EXPECT_TRUE(put(7, kNowMs, t0 + 1s, "2001:db8:0:ab00::1"));
  EXPECT_EQ(store.size(), 6u);
}

TEST(SourceOf, GroupsIpv6ByItsSlash64AndMappedIpv4AsIpv4) {
  auto of = [](const char* text) { return source_of(asio::ip::make_address(text)); };
  EXPECT_EQ(of("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(of("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(of("2001:db8:1:2::1"), of("2001:db8:1:2:ffff::9"));
  EXPECT_NE(of("2001:db8:1:2::1"), of("2001:db8:1:3::1"));
  EXPECT_NE(of("192.0.2.7"), of("192.0.2.8"));
}

}  // namespace
}  // namespace hoplark::relay
