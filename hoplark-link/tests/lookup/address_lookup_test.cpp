// Choosing among the answers of a lookup over HTTPS and through DNS: the
// newest record that verifies wins whichever way it came, and every answer
// refused says why.
#include <gtest/gtest.h>

#include "link/lookup/address_lookup.h"
#include "link/lookup/dns_record.h"
#include "link_testing/host_keys.h"

namespace hoplark::link {
namespace {

using link_testing::key_of;

// Stamps below are set relative to this, and it is passed as the current time.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// A signed record with this one relay and no addresses, stamped as given; value() assumes signing
// succeeds.
std::vector<std::uint8_t> signed_at(const HostKey& key, std::uint64_t stamp, std::string relay) {
  AddressRecord r;
  r.id = ed25519_public_key(key.seed());
  r.stamp_ms = stamp;
  r.relays = {std::move(relay)};
  return sign_address_record(r, key).value();
}

// Gathers each logged line so a test can compare the whole list in order.
struct Lines {
  std::vector<std::string> lines;
  // The returned function captures this, so the Lines object must outlive every call made through
  // it.
  LookupLog log() {
    return [this](const std::string& l) { lines.push_back(l); };
  }
};

// Labels of the answers' sources; each refused line names its answer by this label.
constexpr const char* kHttps = "https://relay-us.example./";
constexpr const char* kDns = "dns _hoplark.x.ids.relay-eu.example";

struct NewestCase {
  const char* name;
  friend void PrintTo(const NewestCase& c, std::ostream* os) { *os << c.name; }
  std::uint64_t https_stamp;
  std::uint64_t dns_stamp;
  const char* winner;
  const char* refused_line;  // the older one's, or none when both are equal
};

class NewestRecordWins : public ::testing::TestWithParam<NewestCase> {};

TEST_P(NewestRecordWins, WhicheverWayItCame) {
  const auto& p = GetParam();
  auto key = key_of(1);
  auto id = ed25519_public_key(key.seed());
  // Each way's record names a relay of its own, so the winner shows.
  std::vector<LookupAnswer> answers = {
      {kHttps, signed_at(key, p.https_stamp, "https://by-https.example./")},
      // The DNS record comes through its TXT strings, as the wire carries it.
      {kDns, record_from_txt(record_txt_strings(signed_at(key, p.dns_stamp, "https://by-dns.example./")))},
  };
  Lines log;
  // Each answer carries its source label and either record bytes or an error.
  auto found = choose_address_record(answers, id, kNow, log.log());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->from, p.winner);
  // Each source signed a different relay, so the relay shows which record was chosen.
  EXPECT_EQ(found->record.relays.front(),
            std::string(p.winner) == kHttps ? "https://by-https.example./" : "https://by-dns.example./");
  if (p.refused_line) {
    EXPECT_EQ(log.lines, std::vector<std::string>{p.refused_line});
  } else {
    EXPECT_TRUE(log.lines.empty());
  }
  // Between different stamps the order of the answers does not matter.
  if (!p.refused_line) return;
  // Swapping the answers must not change which source wins when the stamps differ.
  std::swap(answers[0], answers[1]);
  // A null log is accepted: nothing is written.
  auto again = choose_address_record(answers, id, kNow, nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->from, found->from);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, NewestRecordWins,
    ::testing::Values(
        NewestCase{"HttpsNewer", kNow - 1000, kNow - 5000, kHttps,
                   "lookup: dns _hoplark.x.ids.relay-eu.example refused: its record is older than the one from "
                   "https://relay-us.example./"},
        NewestCase{"DnsNewer", kNow - 5000, kNow - 1000, kDns,
                   "lookup: https://relay-us.example./ refused: its record is older than the one from dns "
                   "_hoplark.x.ids.relay-eu.example"},
        // The same moment: the first answer that verified stays.
        NewestCase{"Equal", kNow - 1000, kNow - 1000, kHttps, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChooseAddressRecord, RefusedAnswersAreLoggedAndTheValidOneKept) {
  auto key = key_of(1);
  auto id = ed25519_public_key(key.seed());
  auto good = signed_at(key, kNow - 9000, "https://by-https.example./");
  auto forged = signed_at(key, kNow - 10, "https://forged.example./");
  // Alters one signed byte so the signature check fails.
  forged[40] ^= 1;
  auto other = key_of(2);
  auto foreign = signed_at(other, kNow - 10, "https://foreign.example./");
  // Eleven minutes ahead of kNow, past the lead a record may have, as the expected line below
  // shows.
  auto future = signed_at(key, kNow + 11 * 60 * 1000, "https://future.example./");
  // Five strings of 255 characters, 1275 bytes, exceed the 1024-byte limit before any parsing.
  std::vector<std::string> oversized(5, std::string(255, 'x'));
  std::vector<LookupAnswer> answers = {
      {"dns forged", forged},
      {"dns foreign", foreign},
      {"dns future", future},
      {"dns oversized", record_from_txt(oversized)},
      {"https://down.example./", fail("looking the id up on https://down.example./ failed")},
      {kHttps, good},
  };
  Lines log;
  auto found = choose_address_record(answers, id, kNow, log.log());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->from, kHttps);
  EXPECT_EQ(found->bytes, good);
  // Refusals are logged in the order of the answers, and the accepted answer logs nothing.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "lookup: dns forged refused: an address record's signature does not verify",
                           "lookup: dns foreign refused: an address record signed by another key",
                           "lookup: dns future refused: an address record stamped in the future",
                           "lookup: dns oversized refused: a dns answer is over the size of an address record "
                           "(1024 bytes at most)",
                           "lookup: https://down.example./ refused: looking the id up on https://down.example./ "
                           "failed",
                       }));
}

TEST(ChooseAddressRecord, NothingValidIsNothing) {
  auto key = key_of(1);
  auto id = ed25519_public_key(key.seed());
  // No answers gives no record.
  EXPECT_FALSE(choose_address_record({}, id, kNow, nullptr));
  auto forged = signed_at(key, kNow, "https://forged.example./");
  // One forged answer alone gives no record, not a fallback.
  forged.back() ^= 1;
  EXPECT_FALSE(choose_address_record({{"dns x", forged}}, id, kNow, nullptr));
}

}  // namespace
}  // namespace hoplark::link
