// The record store's bounds: records live for a while after their last
// renewal, one source address holds only so many ids, and stamps far from
// the relay's clock either way are refused. The clocks are given, so no test
// waits.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "link/address/address_record.h"
#include "relay/server.h"
#include "testing/host_keys.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using link::testing::key_of;

constexpr std::uint64_t kNowMs = 1'800'000'000'000;  // 2027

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
  Clock::time_point t0_ = Clock::now();
};

TEST_F(RecordStoreTest, ARecordLivesWhileItsHostRepublishesAndGoesWhenItStops) {
  auto a = record(1, kNowMs);
  ASSERT_FALSE(store_.put(a.id, a.bytes, kNowMs, t0_, "192.0.2.1"));
  // Renewed every five minutes, it outlives its first lifetime.
  for (int i = 1; i <= 4; ++i) {
    auto again = record(1, kNowMs + static_cast<std::uint64_t>(i) * 300'000);
    ASSERT_FALSE(store_.put(again.id, again.bytes, kNowMs + static_cast<std::uint64_t>(i) * 300'000, t0_ + i * 5min,
                            "192.0.2.1"));
  }
  EXPECT_TRUE(store_.get(a.id, t0_ + 20min + 14min));
  // Not renewed for a whole lifetime: gone, and its source's slot with it.
  EXPECT_FALSE(store_.get(a.id, t0_ + 20min + 15min));
  EXPECT_EQ(store_.size(), 0u);
}

TEST_F(RecordStoreTest, OneSourceHoldsOnlySoManyIdsUntilTheirRecordsExpire) {
  for (std::uint8_t n = 1; n <= 3; ++n) {
    auto r = record(n, kNowMs);
    ASSERT_FALSE(store_.put(r.id, r.bytes, kNowMs, t0_, "192.0.2.1"));
  }
  auto fourth = record(4, kNowMs);
  auto refused = store_.put(fourth.id, fourth.bytes, kNowMs, t0_, "192.0.2.1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->text, "too many address records from one address");
  // Another source is not held back, and the full source may still renew
  // the ids it holds.
  EXPECT_FALSE(store_.put(fourth.id, fourth.bytes, kNowMs, t0_, "192.0.2.2"));
  auto renewed = record(1, kNowMs + 1);
  EXPECT_FALSE(store_.put(renewed.id, renewed.bytes, kNowMs + 1, t0_ + 1min, "192.0.2.1"));
  // Once the unrenewed records expire the source has room again.
  auto later = record(5, kNowMs + 900'000);
  EXPECT_FALSE(store_.put(later.id, later.bytes, kNowMs + 900'000, t0_ + 15min, "192.0.2.1"));
}

TEST_F(RecordStoreTest, AFullStoreRefusesNewIdsUntilRecordsExpire) {
  for (std::uint8_t n = 1; n <= 8; ++n) {
    auto r = record(n, kNowMs);
    ASSERT_FALSE(store_.put(r.id, r.bytes, kNowMs, t0_, fmt::format("192.0.2.{}", n)));
  }
  auto more = record(9, kNowMs);
  auto refused = store_.put(more.id, more.bytes, kNowMs, t0_ + 1min, "192.0.2.9");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 507);
  EXPECT_FALSE(store_.put(more.id, more.bytes, kNowMs, t0_ + 15min, "192.0.2.9"));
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
    auto refused = store_.put(r.id, r.bytes, kNowMs, t0_, "192.0.2.1");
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
