// Address records: signed and read back, and every kind of bad record refused.
#include <gtest/gtest.h>

#include <functional>

#include "link/address/address_record.h"
#include "link_testing/host_keys.h"

namespace hoplark::link {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using link_testing::key_of;

// A full record: two relays and one IPv4 and one IPv6 address. By default its stamp equals kNow,
// so verification at kNow sees it as current, not future.
AddressRecord sample(const HostKey& key, std::uint64_t stamp = 1'700'000'000'000) {
  AddressRecord r;
  r.id = ed25519_public_key(key.seed());
  r.stamp_ms = stamp;
  r.relays = {"https://relay-us.example./", "https://127.0.0.1:4433/"};
  r.addresses = {udp::endpoint(make_address("203.0.113.7"), 40000), udp::endpoint(make_address("2001:db8::1"), 7)};
  return r;
}

// The same moment as sample's default stamp; verify_address_record compares stamps against it.
constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(AddressRecord, SignsAndReadsBack) {
  auto key = key_of(1);
  auto rec = sample(key);
  auto bytes = sign_address_record(rec, key);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_LE(bytes->size(), kAddressRecordMaxSize);
  // Verification needs the expected id and the current time besides the bytes.
  auto back = verify_address_record(*bytes, rec.id, kNow);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, rec);
  // An empty record (a host that knows no way in yet) is still a record.
  AddressRecord empty{.id = rec.id, .stamp_ms = 5, .relays = {}, .addresses = {}};
  auto e = sign_address_record(empty, key);
  ASSERT_TRUE(e);
  // read_address_record takes no id or time, and parses the bytes back into the same fields.
  EXPECT_EQ(read_address_record(*e).value(), empty);
}

// Each case edits a fresh sample one way and expects signing to fail with an error containing the
// given text.
TEST(AddressRecord, RefusesWhatItCannotSign) {
  auto key = key_of(1);
  struct Case {
    const char* what;
    std::function<void(AddressRecord&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"another id", [](AddressRecord& r) { r.id[0] ^= 1; }, "the address record's id is not the key's"},
      {"five relays", [](AddressRecord& r) { r.relays.resize(5, "https://a./"); }, "too many relays"},
      {"http relay", [](AddressRecord& r) { r.relays = {"http://a./"}; }, "is not https"},
      {"unparsed relay", [](AddressRecord& r) { r.relays = {"https//a"}; }, "does not parse"},
      {"port 0", [](AddressRecord& r) { r.addresses = {udp::endpoint(make_address("1.2.3.4"), 0)}; }, "port 0"},
      {"unspecified", [](AddressRecord& r) { r.addresses = {udp::endpoint(make_address("0.0.0.0"), 9)}; },
       "takes no datagrams"},
      {"too large",
       [](AddressRecord& r) {
         // {4, ""} builds four empty strings, since an int cannot become a string. Four relays
         // stay under the relay limit, which five exceed.
         r.relays = {4, ""};
         // Each relay is 8 + 240 + 1 = 249 characters, 996 in all, which with the id, stamp,
         // addresses and signature passes kAddressRecordMaxSize.
         for (int i = 0; i < 4; ++i) r.relays[i] = "https://" + std::string(240, static_cast<char>('a' + i)) + "/";
       },
       "too large"},
  };
  for (const auto& c : cases) {
    auto rec = sample(key);
    c.change(rec);
    auto bytes = sign_address_record(rec, key);
    ASSERT_FALSE(bytes) << c.what;
    // Only a substring is matched, so a relay's URL or a count may surround the expected words.
    EXPECT_NE(bytes.error().to_string().find(c.error), std::string::npos) << c.what << ": " << bytes.error();
  }
}

TEST(AddressRecord, EveryChangedByteIsRefused) {
  auto key = key_of(1);
  auto rec = sample(key);
  auto bytes = sign_address_record(rec, key).value();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto changed = bytes;
    // Flipping the lowest bit of any single byte, header, body or signature, must make
    // verification fail.
    changed[i] ^= 0x01;
    EXPECT_FALSE(verify_address_record(changed, rec.id, kNow)) << "byte " << i;
  }
  // Cut short anywhere, or with a byte more.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Every prefix is refused, from zero bytes up to one short of the whole.
    EXPECT_FALSE(read_address_record(std::span(bytes).first(n))) << "first " << n;
  }
  auto longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(read_address_record(longer));
}

TEST(AddressRecord, RefusesAnotherKeysRecordAndTheFuture) {
  auto key = key_of(1);
  auto other = key_of(2);
  auto mine = sign_address_record(sample(key), key).value();
  auto theirs = sign_address_record(sample(other), other).value();
  auto r = verify_address_record(theirs, ed25519_public_key(key.seed()), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "an address record signed by another key");

  // A record naming our id but signed by another key fails its signature.
  auto forged = theirs;
  auto my_id = ed25519_public_key(key.seed());
  // This relies on the id occupying the 32 bytes from offset 5. After the copy the id check
  // passes, and the other key's signature then fails.
  std::copy(my_id.begin(), my_id.end(), forged.begin() + 5);
  r = verify_address_record(forged, my_id, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "an address record's signature does not verify");

  // kAddressRecordMaxAhead is a duration; the stamp works in whole milliseconds.
  auto ahead = std::chrono::milliseconds(kAddressRecordMaxAhead).count();
  auto soon = sign_address_record(sample(key, kNow + ahead), key).value();
  // A stamp exactly at the allowed lead is accepted; one millisecond more is refused below.
  EXPECT_TRUE(verify_address_record(soon, my_id, kNow));
  auto later = sign_address_record(sample(key, kNow + ahead + 1), key).value();
  r = verify_address_record(later, my_id, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "an address record stamped in the future");
  EXPECT_TRUE(verify_address_record(mine, my_id, kNow));
}

TEST(AddressRecord, OversizeBytesAreRefusedBeforeReading) {
  // One byte past the maximum, all zeros; the size check comes before any parsing, so the size
  // error is the one reported.
  std::vector<std::uint8_t> big(kAddressRecordMaxSize + 1, 0);
  auto r = read_address_record(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "an address record is too large");
}

TEST(AddressRecord, OnlyANewerStampReplaces) {
  auto key = key_of(1);
  auto old_rec = sign_address_record(sample(key, 1000), key).value();
  auto new_rec = sign_address_record(sample(key, 2000), key).value();
  auto same_stamp = sample(key, 2000);
  same_stamp.addresses.pop_back();
  auto twin = sign_address_record(same_stamp, key).value();
  // The first argument is the held record and the second the candidate; Newer means the
  // candidate's stamp is larger.
  EXPECT_EQ(compare_address_records(old_rec, new_rec), RecordReplace::Newer);
  EXPECT_EQ(compare_address_records(new_rec, old_rec), RecordReplace::Older);
  EXPECT_EQ(compare_address_records(new_rec, new_rec), RecordReplace::Repeat);
  // Equal stamps with different contents count as Older, so only a strictly newer stamp replaces.
  EXPECT_EQ(compare_address_records(new_rec, twin), RecordReplace::Older);
}

TEST(AddressRecord, LookupTakesTheNewestValidRecord) {
  auto key = key_of(1);
  auto other = key_of(2);
  auto id = ed25519_public_key(key.seed());
  auto older = sign_address_record(sample(key, kNow - 5000), key).value();
  auto newer = sign_address_record(sample(key, kNow - 10), key).value();
  auto foreign = sign_address_record(sample(other, kNow), other).value();
  auto broken = sign_address_record(sample(key, kNow), key).value();
  // Spoils the final byte, so the record with the newest stamp no longer verifies.
  broken.back() ^= 0x80;
  // The result is an index: older is 0, foreign 1, newer 2, broken 3. Index 2 wins because foreign
  // has another key and broken fails its check.
  EXPECT_EQ(newest_address_record({older, foreign, newer, broken}, id, kNow), 2u);
  EXPECT_EQ(newest_address_record({foreign, broken}, id, kNow), std::nullopt);
  // An empty list, like a list with no valid record, gives no index.
  EXPECT_EQ(newest_address_record({}, id, kNow), std::nullopt);
}

}  // namespace
}  // namespace hoplark::link
