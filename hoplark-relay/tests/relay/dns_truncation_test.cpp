// The relay's DNS answers cut short, built in-process: a large record over
// classic UDP, to a source that has not proven it receives, or let slip by
// the rate limit goes as its question alone, marked truncated, keeping its
// code, its OPT record and its cookie; a source proven by its server cookie,
// or asking over TCP, gets the whole answer.
#include <gtest/gtest.h>

#include "dns_answers.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;

TEST_F(DnsAnswerTest, ALargeRecordIsTruncatedOverClassicUdpAndWholeWithEdnsToAProvenSourceOrTcp) {
  held_ = record_for(key_, now_ms(), "https://relay.test./", 4);
  ASSERT_GT(held_.size(), 600u);
  auto q_plain = dns_question(record_name(id_), LDNS_RR_TYPE_TXT, false);
  auto plain = read_dns_answer(*ask(q_plain));
  EXPECT_TRUE(plain.tc);
  EXPECT_EQ(plain.answers, 0u);
  EXPECT_LE(ask(q_plain)->size(), 512u);

  // EDNS makes room for the record; a cookie shows the source receives.
  DnsCookies cookies(DnsCookieSecret{9}, system_clock());
  DnsAsker asker{DnsTransport::Udp, &cookies, asio::ip::make_address("192.0.2.1")};
  std::vector<std::uint8_t> client(8, 0xc1);
  auto first = read_dns_answer(*answer_dns_query(
      dns_with_opt(dns_question(record_name(id_), LDNS_RR_TYPE_TXT, false), dns_cookie_option(client)), zone_, records_,
      asker));
  ASSERT_EQ(first.cookie.size(), 24u);
  auto server = std::vector<std::uint8_t>(first.cookie.begin() + 8, first.cookie.end());
  auto q_edns =
      dns_with_opt(dns_question(record_name(id_), LDNS_RR_TYPE_TXT, false), dns_cookie_option(client, server));
  auto edns = read_dns_answer(*answer_dns_query(q_edns, zone_, records_, asker));
  EXPECT_FALSE(edns.tc);
  EXPECT_EQ(link::record_from_txt(edns.txt).value(), held_);

  auto tcp = read_dns_answer(*ask(q_plain, DnsTransport::Tcp));
  EXPECT_FALSE(tcp.tc);
  EXPECT_EQ(link::record_from_txt(tcp.txt).value(), held_);
}

// A UDP source may be forged: a large answer goes whole only to a source
// that returned the server cookie it was given, from the address it was
// given to, within the cookie's lifetime.
TEST_F(DnsAnswerTest, AnUnprovenUdpSourceGetsAtMostThreeTimesItsQuestion) {
  held_ = record_for(key_, now_ms(), "https://relay.test./", 4);
  ASSERT_GT(held_.size(), 700u);
  const WallTime made = std::chrono::seconds(1'800'000'000);
  auto clock = std::make_shared<ManualClock>(made);
  DnsCookies cookies(DnsCookieSecret{1, 2, 3}, clock);
  const auto home = asio::ip::make_address("192.0.2.7");
  const std::vector<std::uint8_t> client = {1, 2, 3, 4, 5, 6, 7, 8};
  auto question = [&](const std::vector<std::uint8_t>& options) {
    return dns_with_opt(dns_question(record_name(id_), LDNS_RR_TYPE_TXT, false), options);
  };
  auto answer = [&](const std::vector<std::uint8_t>& q, const asio::ip::address& from) {
    return *answer_dns_query(q, zone_, records_, DnsAsker{DnsTransport::Udp, &cookies, from});
  };

  // The first question has no server cookie yet: truncated, with one.
  auto q_first = question(dns_cookie_option(client));
  auto first_wire = answer(q_first, home);
  auto first = read_dns_answer(first_wire);
  EXPECT_TRUE(first.tc);
  EXPECT_LE(first_wire.size(), 3 * q_first.size());
  ASSERT_EQ(first.cookie.size(), 8u + kDnsServerCookieSize);
  EXPECT_EQ(std::vector<std::uint8_t>(first.cookie.begin(), first.cookie.begin() + 8), client);
  const std::vector<std::uint8_t> server(first.cookie.begin() + 8, first.cookie.end());
  auto changed = server;
  changed.back() ^= 1;
  auto other_client = client;
  other_client[0] ^= 1;

  struct Case {
    const char* what;
    std::vector<std::uint8_t> options;
    asio::ip::address from;
    std::chrono::seconds later;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"its cookie, from its address", dns_cookie_option(client, server), home, 0s, true},
      {"its cookie, half an hour on", dns_cookie_option(client, server), home, 1800s, true},
      {"its cookie, from another address", dns_cookie_option(client, server), asio::ip::make_address("192.0.2.8"), 0s,
       false},
      {"its cookie, from an IPv6 address", dns_cookie_option(client, server), asio::ip::make_address("2001:db8::7"), 0s,
       false},
      {"its cookie, two hours on", dns_cookie_option(client, server), home, 7200s, false},
      {"its cookie, changed", dns_cookie_option(client, changed), home, 0s, false},
      {"its server cookie with another client cookie", dns_cookie_option(other_client, server), home, 0s, false},
      {"no cookie", {}, home, 0s, false},
  };
  for (const auto& c : cases) {
    clock->set_wall(made + c.later);
    auto q = question(c.options);
    auto wire = answer(q, c.from);
    auto r = read_dns_answer(wire);
    EXPECT_EQ(r.tc, !c.whole) << c.what;
    if (c.whole) {
      EXPECT_EQ(link::record_from_txt(r.txt).value(), held_) << c.what;
    } else {
      EXPECT_EQ(r.answers, 0u) << c.what;
      EXPECT_LE(wire.size(), 3 * q.size()) << c.what;
    }
    // Whoever sends a client cookie gets a fresh server cookie back.
    EXPECT_EQ(r.cookie.size(), c.options.empty() ? 0u : 8u + kDnsServerCookieSize) << c.what;
  }
  clock->set_wall(made);
  // A small answer goes whole to anyone; an IPv4 source seen through the
  // dual-stack socket is the same source.
  auto none = dns_with_opt(dns_question("_hoplark.nothing." + std::string(kZone), LDNS_RR_TYPE_TXT, false), {});
  EXPECT_EQ(read_dns_answer(answer(none, home)).rcode, LDNS_RCODE_NXDOMAIN);
  EXPECT_FALSE(read_dns_answer(answer(none, home)).tc);
  EXPECT_FALSE(
      read_dns_answer(answer(question(dns_cookie_option(client, server)), asio::ip::make_address("::ffff:192.0.2.7")))
          .tc);
}

// An answer cut short, because the rate limit lets it slip or because it is
// too large for the datagram or for a source not proven: the question
// alone, marked truncated, with the OPT record the asker sent one for and
// its server cookie when it sent a client cookie; never more than three
// times the question.
TEST_F(DnsAnswerTest, TruncatedAnswersCarryTheOptRecordAndTheCookie) {
  const auto small = held_;
  const auto large = record_for(key_, now_ms(), "https://relay.test./", 4);
  const std::vector<std::uint8_t> client(8, 3);
  const auto bare = dns_question(record_name(id_), LDNS_RR_TYPE_TXT, false);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> query;
    const std::vector<std::uint8_t>* record;
    bool slip;
    bool opt, cookie;
  };
  const std::vector<Case> cases = {
      {"let slip, with a client cookie", dns_with_opt(bare, dns_cookie_option(client)), &small, true, true, true},
      {"let slip, with EDNS alone", dns_with_opt(bare, {}), &small, true, true, false},
      {"let slip, without EDNS", bare, &small, true, false, false},
      {"too large for a source not proven", dns_with_opt(bare, dns_cookie_option(client)), &large, false, true, true},
      {"too large for 512 bytes", bare, &large, false, false, false},
  };
  DnsCookies cookies(DnsCookieSecret{5}, system_clock());
  for (const auto& c : cases) {
    held_ = *c.record;
    DnsAsker asker{DnsTransport::Udp, &cookies, asio::ip::make_address("192.0.2.1")};
    asker.truncate = c.slip;
    auto a = answer_dns(c.query, zone_, records_, asker);
    ASSERT_TRUE(a) << c.what;
    auto r = read_dns_answer(a->wire);
    EXPECT_TRUE(r.qr) << c.what;
    EXPECT_TRUE(r.tc) << c.what;
    EXPECT_EQ(r.id, 0x1234) << c.what;
    EXPECT_EQ(r.answers, 0u) << c.what;
    EXPECT_EQ(r.rcode, LDNS_RCODE_NOERROR) << c.what;
    EXPECT_EQ(r.opt, c.opt) << c.what;
    EXPECT_EQ(r.cookie.size(), c.cookie ? 8u + kDnsServerCookieSize : 0u) << c.what;
    EXPECT_LE(a->wire.size(), 3 * c.query.size()) << c.what;
    // Counted as the answer it stands for.
    EXPECT_EQ(a->kind, DnsAnswerKind::Positive) << c.what;
  }
}

// An answer cut to its question, let slip or too large for what the asker
// may be sent, still says what the whole one would have: a missing name,
// a refusal, an error keep their codes, and the question goes back as it
// came.
TEST_F(DnsAnswerTest, ACutOrSlippedAnswerKeepsItsCode) {
  auto two_questions = dns_question(record_name(id_), LDNS_RR_TYPE_TXT, false);
  two_questions[5] = 2;
  auto notify = dns_question(kZone, LDNS_RR_TYPE_SOA, false);
  notify[2] = static_cast<std::uint8_t>((notify[2] & ~0x78) | (4 << 3));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> query;
    bool slip;
    std::size_t unproven_factor;
    int rcode;  // all twelve bits
    bool aa;
    bool question;  // the question goes back
  };
  const std::vector<Case> cases = {
      {"NXDOMAIN, let slip", dns_question(missing_, LDNS_RR_TYPE_TXT, false), true, 3, LDNS_RCODE_NXDOMAIN, true, true},
      {"NXDOMAIN, cut to fit", dns_question(missing_, LDNS_RR_TYPE_TXT, false), false, 1, LDNS_RCODE_NXDOMAIN, true,
       true},
      {"NODATA, cut to fit", dns_question(record_name(id_), LDNS_RR_TYPE_A, false), false, 1, LDNS_RCODE_NOERROR, true,
       true},
      {"the record, let slip", dns_question(record_name(id_), LDNS_RR_TYPE_TXT, false), true, 3, LDNS_RCODE_NOERROR,
       true, true},
      {"REFUSED, let slip", dns_question("elsewhere.test.", LDNS_RR_TYPE_TXT, false), true, 3, LDNS_RCODE_REFUSED,
       false, true},
      {"FORMERR, let slip", two_questions, true, 3, LDNS_RCODE_FORMERR, false, false},
      {"NOTIMPL, let slip", notify, true, 3, LDNS_RCODE_NOTIMPL, false, false},
      {"BADVERS, let slip", dns_with_opt(dns_question(kZone, LDNS_RR_TYPE_SOA, false), {}, 1), true, 3, 16, false,
       true},
  };
  for (const auto& c : cases) {
    DnsAsker asker{DnsTransport::Udp, nullptr, asio::ip::make_address("192.0.2.1"), c.unproven_factor, c.slip};
    auto a = answer_dns(c.query, zone_, records_, asker);
    ASSERT_TRUE(a) << c.what;
    auto r = read_dns_answer(a->wire);
    EXPECT_TRUE(r.tc) << c.what;
    EXPECT_EQ(r.extended_rcode << 4 | r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.aa, c.aa) << c.what;
    EXPECT_EQ(r.answers + r.authority, 0u) << c.what;
    EXPECT_EQ(load_be16(&a->wire[4]), c.question ? 1 : 0) << c.what;
    // Without EDNS, the question's own bytes after the header.
    if (c.question && !r.opt) {
      EXPECT_EQ(std::vector<std::uint8_t>(a->wire.begin() + 12, a->wire.end()),
                std::vector<std::uint8_t>(c.query.begin() + 12, c.query.end()))
          << c.what;
    }
  }
}

}  // namespace
}  // namespace hoplark::relay
