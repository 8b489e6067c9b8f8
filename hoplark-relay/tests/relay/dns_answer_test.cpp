// The relay's DNS answers to each kind of question, built in-process: the
// record, the zone's own records, missing names and refusals, what the rate
// limit counts each answer by, and the zones it takes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "dns_answers.h"
#include "link/address/reach.h"

namespace hoplark::relay {
namespace {

TEST_F(DnsAnswerTest, EachKindOfQuestionGetsItsAnswer) {
  auto label = link::id_label(id_);
  struct Case {
    const char* what;
    std::string name;
    ldns_rr_type type;
    int rcode;
    bool aa;
    std::size_t answers;
    std::size_t authority;
  };
  std::vector<Case> cases = {
      {"the record", "_hoplark." + label + "." + kZone, LDNS_RR_TYPE_TXT, LDNS_RCODE_NOERROR, true, 1, 0},
      {"the record in other case", "_HOPLARK." + label + ".IDS.Relay.TEST.", LDNS_RR_TYPE_TXT, LDNS_RCODE_NOERROR, true,
       1, 0},
      {"any type at the record", "_hoplark." + label + "." + kZone, LDNS_RR_TYPE_ANY, LDNS_RCODE_NOERROR, true, 1, 0},
      {"another type at the record", "_hoplark." + label + "." + kZone, LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, true, 0, 1},
      // The id's own name exists because the record below it does: a
      // resolver that asks label by label must not be told it is missing.
      {"the id's name", label + "." + kZone, LDNS_RR_TYPE_A, LDNS_RCODE_NOERROR, true, 0, 1},
      {"an id without a record", missing_, LDNS_RR_TYPE_TXT, LDNS_RCODE_NXDOMAIN, true, 0, 1},
      {"a label that is no id", "_hoplark.nothing." + std::string(kZone), LDNS_RR_TYPE_TXT, LDNS_RCODE_NXDOMAIN, true,
       0, 1},
      {"another first label", "_other." + label + "." + kZone, LDNS_RR_TYPE_TXT, LDNS_RCODE_NXDOMAIN, true, 0, 1},
      {"one label too many", "x._hoplark." + label + "." + kZone, LDNS_RR_TYPE_TXT, LDNS_RCODE_NXDOMAIN, true, 0, 1},
      {"the zone's SOA", kZone, LDNS_RR_TYPE_SOA, LDNS_RCODE_NOERROR, true, 1, 0},
      {"the zone's name, another type", kZone, LDNS_RR_TYPE_TXT, LDNS_RCODE_NOERROR, true, 0, 1},
      {"outside the zone", "_hoplark." + label + ".elsewhere.test.", LDNS_RR_TYPE_TXT, LDNS_RCODE_REFUSED, false, 0, 0},
      {"a name that only ends like the zone", "xids.relay.test.", LDNS_RR_TYPE_TXT, LDNS_RCODE_REFUSED, false, 0, 0},
      // One label "foo.ids": its text ends like the zone, its labels do not.
      {"a label holding a full stop", "foo\\.ids.relay.test.", LDNS_RR_TYPE_TXT, LDNS_RCODE_REFUSED, false, 0, 0},
      {"the zone's name server", kZone, LDNS_RR_TYPE_NS, LDNS_RCODE_NOERROR, true, 1, 0},
      {"any type at the zone's name", kZone, LDNS_RR_TYPE_ANY, LDNS_RCODE_NOERROR, true, 2, 0},
      {"a zone transfer", kZone, LDNS_RR_TYPE_AXFR, LDNS_RCODE_REFUSED, false, 0, 0},
      {"an incremental zone transfer", kZone, LDNS_RR_TYPE_IXFR, LDNS_RCODE_REFUSED, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto a = ask(dns_question(c.name, c.type, true));
    ASSERT_TRUE(a) << c.what;
    auto r = read_dns_answer(*a);
    EXPECT_TRUE(r.qr) << c.what;
    EXPECT_EQ(r.id, 0x1234) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.aa, c.aa) << c.what;
    EXPECT_EQ(r.answers, c.answers) << c.what;
    EXPECT_EQ(r.authority, c.authority) << c.what;
  }
}

TEST_F(DnsAnswerTest, TheRecordComesBackFromItsStrings) {
  auto r = read_dns_answer(*ask(dns_question(record_name(id_), LDNS_RR_TYPE_TXT, true)));
  ASSERT_EQ(r.answer_type, LDNS_RR_TYPE_TXT);
  EXPECT_GT(r.txt.size(), 0u);
  auto back = link::record_from_txt(r.txt);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, held_);
}

TEST_F(DnsAnswerTest, TheApexNamesTheRelayAsItsServer) {
  DnsPacket m;
  auto wire = *ask(dns_question(kZone, LDNS_RR_TYPE_ANY, true));
  ASSERT_EQ(ldns_wire2pkt(&m.p, wire.data(), wire.size()), LDNS_STATUS_OK);
  auto* answers = ldns_pkt_answer(m.p);
  ASSERT_EQ(ldns_rr_list_rr_count(answers), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto* rr = ldns_rr_list_rr(answers, i);
    std::unique_ptr<char, decltype(&std::free)> owner(ldns_rdf2str(ldns_rr_owner(rr)), &std::free);
    std::unique_ptr<char, decltype(&std::free)> first(ldns_rdf2str(ldns_rr_rdf(rr, 0)), &std::free);
    EXPECT_STREQ(owner.get(), kZone);
    // The NS record's only field, and the SOA's primary server.
    EXPECT_STREQ(first.get(), kServer) << ldns_rr_get_type(rr);
  }
}

TEST_F(DnsAnswerTest, MessagesThatAreNoQuestionGetNoAnswerOrAnError) {
  const auto q = dns_question(record_name(id_), LDNS_RR_TYPE_TXT, true);
  auto changed = [&q](std::size_t at, std::uint8_t byte) {
    auto m = q;
    m[at] = byte;
    return m;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
    std::optional<int> rcode;  // none: no answer at all
  };
  const std::vector<Case> cases = {
      {"shorter than a header", {q.begin(), q.begin() + 11}, std::nullopt},
      {"an answer is never answered", changed(2, static_cast<std::uint8_t>(q[2] | 0x80)), std::nullopt},
      {"cut inside its question", {q.begin(), q.begin() + 20}, LDNS_RCODE_FORMERR},
      {"opcode NOTIFY", changed(2, static_cast<std::uint8_t>((q[2] & ~0x78) | (4 << 3))), LDNS_RCODE_NOTIMPL},
      {"two questions announced, one there", changed(5, 2), LDNS_RCODE_FORMERR},
  };
  for (const auto& c : cases) {
    auto a = ask(c.message);
    ASSERT_EQ(a.has_value(), c.rcode.has_value()) << c.what;
    if (!a) continue;
    auto r = read_dns_answer(*a);
    EXPECT_EQ(r.rcode, *c.rcode) << c.what;
    EXPECT_EQ(r.id, 0x1234) << c.what;
  }
}

// What the rate limit counts an answer by: a positive answer by the name
// asked, whatever its case; NXDOMAIN and NODATA by the zone; every error
// and refusal together.
TEST_F(DnsAnswerTest, EachAnswerSaysWhatTheRateLimitCountsItBy) {
  auto label = link::id_label(id_);
  auto wire_name = [](const std::string& text) {
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (at < text.size()) {
      auto dot = text.find('.', at);
      out.push_back(static_cast<std::uint8_t>(dot - at));
      out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(at),
                 text.begin() + static_cast<std::ptrdiff_t>(dot));
      at = dot + 1;
    }
    out.push_back(0);
    return out;
  };
  const auto zone = wire_name(kZone);
  const auto record = wire_name("_hoplark." + label + "." + kZone);
  auto q = dns_question(record_name(id_), LDNS_RR_TYPE_TXT, true);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> query;
    DnsAnswerKind kind;
    std::vector<std::uint8_t> name;
  };
  const std::vector<Case> cases = {
      {"the record", q, DnsAnswerKind::Positive, record},
      {"the record in other case", dns_question("_HOPLARK." + label + ".IDS.Relay.TEST.", LDNS_RR_TYPE_TXT, true),
       DnsAnswerKind::Positive, record},
      {"the zone's SOA", dns_question(kZone, LDNS_RR_TYPE_SOA, true), DnsAnswerKind::Positive, zone},
      {"an id without a record", dns_question(missing_, LDNS_RR_TYPE_TXT, true), DnsAnswerKind::NxDomain, zone},
      {"another type at the record", dns_question(record_name(id_), LDNS_RR_TYPE_A, true), DnsAnswerKind::NoData, zone},
      {"outside the zone", dns_question("elsewhere.test.", LDNS_RR_TYPE_TXT, true), DnsAnswerKind::Error, {}},
      {"a zone transfer", dns_question(kZone, LDNS_RR_TYPE_AXFR, true), DnsAnswerKind::Error, {}},
      {"a broken OPT record", dns_with_opt(q, {0, 12, 0, 9, 0}), DnsAnswerKind::Error, {}},
  };
  for (const auto& c : cases) {
    auto a = answer_dns(c.query, zone_, records_, DnsAsker{});
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->kind, c.kind) << c.what;
    EXPECT_EQ(a->name, c.name) << c.what;
  }
}

// The records the product publishes, in its own zones, with one relay or
// two and with or without an address mapped on the router: the answer to a
// resolver without cookies fits three times its question, so it comes whole
// over UDP.
TEST_F(DnsAnswerTest, TheProductsOwnRecordsComeWholeToAResolverWithoutCookies) {
  const std::vector<std::vector<std::string>> relay_sets = {
      {std::string(link::kProductRelayUrls[0])},
      {std::string(link::kProductRelayUrls[0]), std::string(link::kProductRelayUrls[1])},
  };
  const std::vector<std::vector<asio::ip::udp::endpoint>> address_sets = {
      {},
      {{asio::ip::make_address("203.0.113.77"), 61234}},
  };
  for (auto zone_name : link::kProductDnsZones) {
    auto zone = DnsZone::make({std::string(zone_name), 30, "relay.hoplark.net."}).value();
    for (const auto& relays : relay_sets) {
      for (const auto& addresses : address_sets) {
        link::AddressRecord r;
        r.id = id_;
        r.stamp_ms = now_ms();
        r.relays = relays;
        r.addresses = addresses;
        held_ = link::sign_address_record(r, key_).value();
        auto what = fmt::format("{} with {} relays and {} addresses", zone_name, relays.size(), addresses.size());
        for (bool edns : {true, false}) {
          auto q = dns_question(link::dns_record_name(id_, std::string(zone_name)) + ".", LDNS_RR_TYPE_TXT, edns);
          auto a = answer_dns_query(q, zone, records_, DnsAsker{});
          ASSERT_TRUE(a) << what;
          auto read = read_dns_answer(*a);
          EXPECT_FALSE(read.tc) << what << (edns ? " (EDNS)" : "");
          EXPECT_EQ(read.answers, 1u) << what;
          EXPECT_LE(a->size(), 3 * q.size()) << what << ": " << a->size() << " bytes to " << q.size();
        }
      }
    }
  }
}

TEST_F(DnsZoneTest, RefusesNamesThatAreNoZone) {
  struct Case {
    const char* what;
    DnsZoneOptions options;
  };
  const Case refused[] = {
      {"the root", {".", 30, kServer}},
      {"an empty label", {"a..b", 30, kServer}},
      {"a label of 64 bytes", {std::string(64, 'a') + ".test", 30, kServer}},
      {"a zone needs its server's name", {kZone, 30, ""}},
      {"a server name with an empty label", {kZone, 30, "a..b"}},
  };
  for (const auto& c : refused) EXPECT_FALSE(DnsZone::make(c.options)) << c.what;
  EXPECT_EQ(DnsZone::make({"IDS.Relay.Test", 30, kServer}).value().name(), "ids.relay.test.");
}

}  // namespace
}  // namespace hoplark::relay
