// The relay's DNS service: the answers to each kind of question, truncation
// and TCP, and lookups through it on loopback with c-ares, next to the
// relay's HTTPS records: the newest record wins whichever way it came, and
// forged or oversized answers are refused with a line that says why.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "base/bytes.h"
#include "base/runtime.h"
#include "link/address/address_record.h"
#include "link/address/reach.h"
#include "link/lookup/address_lookup.h"
#include "link/lookup/dns_query.h"
#include "link/lookup/dns_record.h"
#include "link/relay/relay_client.h"
#include "link_testing/tls_certificate.h"
#include "relay/dns.h"
#include "relay/server.h"

#include <ldns/ldns.h>

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;

constexpr const char* kZone = "ids.relay.test.";
constexpr const char* kServer = "relay.test.";

link::HostKey key_of(std::uint8_t fill) {
  Ed25519Seed s{};
  s.fill(fill);
  return link::HostKey(s);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A record of about `size` bytes: relays with long names fill it up.
std::vector<std::uint8_t> record_for(const link::HostKey& key, std::uint64_t stamp, std::string relay,
                                     std::size_t relays = 1) {
  link::AddressRecord r;
  r.id = ed25519_public_key(key.seed());
  r.stamp_ms = stamp;
  r.relays = {std::move(relay)};
  for (std::size_t i = 1; i < relays; ++i)
    r.relays.push_back(fmt::format("https://{}{}.example./", std::string(200, 'r'), i));
  return link::sign_address_record(r, key).value();
}

// ---- the answers, one message at a time

struct Msg {
  ldns_pkt* p = nullptr;
  ~Msg() {
    if (p) ldns_pkt_free(p);
  }
};

std::vector<std::uint8_t> query_wire(const std::string& name, ldns_rr_type type, bool edns, std::uint16_t id = 0x1234) {
  Msg q;
  EXPECT_EQ(ldns_pkt_query_new_frm_str(&q.p, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD), LDNS_STATUS_OK);
  ldns_pkt_set_id(q.p, id);
  if (edns) ldns_pkt_set_edns_udp_size(q.p, 1232);
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&buf, q.p, &size), LDNS_STATUS_OK);
  std::vector<std::uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

// The question with an OPT record of the test's own making, so that it can
// break the rules: `copies` of it, of this version, with these options.
std::vector<std::uint8_t> with_opt(std::vector<std::uint8_t> q, const std::vector<std::uint8_t>& options,
                                   std::uint8_t version = 0, bool dnssec_ok = false, int copies = 1) {
  for (int i = 0; i < copies; ++i) {
    std::vector<std::uint8_t> opt = {0,
                                     0,
                                     41,
                                     0x04,
                                     0xd0,
                                     0,
                                     version,
                                     static_cast<std::uint8_t>(dnssec_ok ? 0x80 : 0),
                                     0,
                                     static_cast<std::uint8_t>(options.size() >> 8),
                                     static_cast<std::uint8_t>(options.size())};
    opt.insert(opt.end(), options.begin(), options.end());
    q.insert(q.end(), opt.begin(), opt.end());
    q[11] = static_cast<std::uint8_t>(q[11] + 1);
  }
  return q;
}

// A COOKIE option: the client's eight bytes, then the server's.
std::vector<std::uint8_t> cookie_option(const std::vector<std::uint8_t>& client,
                                        const std::vector<std::uint8_t>& server = {}) {
  std::size_t n = client.size() + server.size();
  std::vector<std::uint8_t> out = {0, 10, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), client.begin(), client.end());
  out.insert(out.end(), server.begin(), server.end());
  return out;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Read {
  int rcode = -1;
  bool aa = false, tc = false, qr = false;
  std::uint16_t id = 0;
  std::size_t answers = 0, authority = 0;
  std::vector<std::string> txt;
  ldns_rr_type answer_type{};
  std::vector<ldns_rr_type> answer_types;
  bool opt = false, dnssec_ok = false;
  int extended_rcode = 0;
  std::vector<std::uint8_t> cookie;  // the COOKIE option's bytes
};

Read read_answer(const std::vector<std::uint8_t>& wire) {
  Msg m;
  Read r;
  if (ldns_wire2pkt(&m.p, wire.data(), wire.size()) != LDNS_STATUS_OK) return r;
  r.rcode = ldns_pkt_get_rcode(m.p);
  r.aa = ldns_pkt_aa(m.p);
  r.tc = ldns_pkt_tc(m.p);
  r.qr = ldns_pkt_qr(m.p);
  r.id = ldns_pkt_id(m.p);
  r.answers = ldns_pkt_ancount(m.p);
  r.authority = ldns_pkt_nscount(m.p);
  r.opt = ldns_pkt_edns(m.p);
  r.dnssec_ok = ldns_pkt_edns_do(m.p);
  r.extended_rcode = ldns_pkt_edns_extended_rcode(m.p);
  if (auto* data = ldns_pkt_edns_data(m.p)) {
    const auto* d = ldns_rdf_data(data);
    for (std::size_t at = 0; at + 4 <= ldns_rdf_size(data);) {
      std::size_t len = static_cast<std::size_t>(d[at + 2]) << 8 | d[at + 3];
      if ((d[at] << 8 | d[at + 1]) == 10) r.cookie.assign(d + at + 4, d + at + 4 + len);
      at += 4 + len;
    }
  }
  for (std::size_t i = 0; i < r.answers; ++i)
    r.answer_types.push_back(ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_answer(m.p), i)));
  if (r.answers > 0) {
    auto* rr = ldns_rr_list_rr(ldns_pkt_answer(m.p), 0);
    r.answer_type = ldns_rr_get_type(rr);
    if (r.answer_type == LDNS_RR_TYPE_TXT) {
      for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
        auto* rdf = ldns_rr_rdf(rr, i);
        auto* d = ldns_rdf_data(rdf);
        r.txt.emplace_back(reinterpret_cast<const char*>(d + 1), d[0]);
      }
    }
  }
  return r;
}

class DnsAnswerTest : public ::testing::Test {
 protected:
  DnsAnswerTest() : zone_(DnsZone::make({kZone, 30, kServer}).value()) {
    held_ = record_for(key_, now_ms(), "https://relay.test./");
    records_ = [this](const link::EndpointId& id) -> const std::vector<std::uint8_t>* {
      return id == id_ ? &held_ : nullptr;
    };
  }
  std::string record_name(const link::EndpointId& id) const { return link::dns_record_name(id, kZone) + "."; }
  std::optional<std::vector<std::uint8_t>> ask(const std::vector<std::uint8_t>& q, DnsTransport t = DnsTransport::Udp) {
    return answer_dns_query(q, zone_, records_, t);
  }

  link::HostKey key_ = key_of(1);
  link::EndpointId id_ = ed25519_public_key(key_.seed());
  std::vector<std::uint8_t> held_;
  DnsZone zone_;
  RecordSource records_;
};

TEST_F(DnsAnswerTest, EachKindOfQuestionGetsItsAnswer) {
  auto label = link::id_label(id_);
  auto unknown = link::id_label(ed25519_public_key(key_of(2).seed()));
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
      {"an id without a record", "_hoplark." + unknown + "." + kZone, LDNS_RR_TYPE_TXT, LDNS_RCODE_NXDOMAIN, true, 0,
       1},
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
    auto a = ask(query_wire(c.name, c.type, true));
    ASSERT_TRUE(a) << c.what;
    auto r = read_answer(*a);
    EXPECT_TRUE(r.qr) << c.what;
    EXPECT_EQ(r.id, 0x1234) << c.what;
    EXPECT_EQ(r.rcode, c.rcode) << c.what;
    EXPECT_EQ(r.aa, c.aa) << c.what;
    EXPECT_EQ(r.answers, c.answers) << c.what;
    EXPECT_EQ(r.authority, c.authority) << c.what;
  }
}

TEST_F(DnsAnswerTest, TheRecordComesBackFromItsStrings) {
  auto r = read_answer(*ask(query_wire(record_name(id_), LDNS_RR_TYPE_TXT, true)));
  ASSERT_EQ(r.answer_type, LDNS_RR_TYPE_TXT);
  EXPECT_GT(r.txt.size(), 0u);
  auto back = link::record_from_txt(r.txt);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, held_);
}

TEST_F(DnsAnswerTest, ALargeRecordIsTruncatedOverClassicUdpAndWholeWithEdnsToAProvenSourceOrTcp) {
  held_ = record_for(key_, now_ms(), "https://relay.test./", 4);
  ASSERT_GT(held_.size(), 600u);
  auto q_plain = query_wire(record_name(id_), LDNS_RR_TYPE_TXT, false);
  auto plain = read_answer(*ask(q_plain));
  EXPECT_TRUE(plain.tc);
  EXPECT_EQ(plain.answers, 0u);
  EXPECT_LE(ask(q_plain)->size(), 512u);

  // EDNS makes room for the record; a cookie shows the source receives.
  DnsCookies cookies(DnsCookieSecret{9}, [] { return std::chrono::system_clock::now(); });
  DnsAsker asker{DnsTransport::Udp, &cookies, asio::ip::make_address("192.0.2.1")};
  std::vector<std::uint8_t> client(8, 0xc1);
  auto first = read_answer(*answer_dns_query(
      with_opt(query_wire(record_name(id_), LDNS_RR_TYPE_TXT, false), cookie_option(client)), zone_, records_, asker));
  ASSERT_EQ(first.cookie.size(), 24u);
  auto server = std::vector<std::uint8_t>(first.cookie.begin() + 8, first.cookie.end());
  auto q_edns = with_opt(query_wire(record_name(id_), LDNS_RR_TYPE_TXT, false), cookie_option(client, server));
  auto edns = read_answer(*answer_dns_query(q_edns, zone_, records_, asker));
  EXPECT_FALSE(edns.tc);
  EXPECT_EQ(link::record_from_txt(edns.txt).value(), held_);

  auto tcp = read_answer(*ask(q_plain, DnsTransport::Tcp));
  EXPECT_FALSE(tcp.tc);
  EXPECT_EQ(link::record_from_txt(tcp.txt).value(), held_);
}

// A UDP source may be forged: a large answer goes whole only to a source
// that returned the server cookie it was given, from the address it was
// given to, within the cookie's lifetime.
TEST_F(DnsAnswerTest, AnUnprovenUdpSourceGetsAtMostThreeTimesItsQuestion) {
  held_ = record_for(key_, now_ms(), "https://relay.test./", 4);
  ASSERT_GT(held_.size(), 700u);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  DnsCookies cookies(DnsCookieSecret{1, 2, 3}, [&now] { return now; });
  const auto home = asio::ip::make_address("192.0.2.7");
  const std::vector<std::uint8_t> client = {1, 2, 3, 4, 5, 6, 7, 8};
  auto question = [&](const std::vector<std::uint8_t>& options) {
    return with_opt(query_wire(record_name(id_), LDNS_RR_TYPE_TXT, false), options);
  };
  auto answer = [&](const std::vector<std::uint8_t>& q, const asio::ip::address& from) {
    return *answer_dns_query(q, zone_, records_, DnsAsker{DnsTransport::Udp, &cookies, from});
  };

  // The first question has no server cookie yet: truncated, with one.
  auto q_first = question(cookie_option(client));
  auto first_wire = answer(q_first, home);
  auto first = read_answer(first_wire);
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
      {"its cookie, from its address", cookie_option(client, server), home, 0s, true},
      {"its cookie, half an hour on", cookie_option(client, server), home, 1800s, true},
      {"its cookie, from another address", cookie_option(client, server), asio::ip::make_address("192.0.2.8"), 0s,
       false},
      {"its cookie, from an IPv6 address", cookie_option(client, server), asio::ip::make_address("2001:db8::7"), 0s,
       false},
      {"its cookie, two hours on", cookie_option(client, server), home, 7200s, false},
      {"its cookie, changed", cookie_option(client, changed), home, 0s, false},
      {"its server cookie with another client cookie", cookie_option(other_client, server), home, 0s, false},
      {"no cookie", {}, home, 0s, false},
  };
  auto made = now;
  for (const auto& c : cases) {
    now = made + c.later;
    auto q = question(c.options);
    auto wire = answer(q, c.from);
    auto r = read_answer(wire);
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
  now = made;
  // A small answer goes whole to anyone; an IPv4 source seen through the
  // dual-stack socket is the same source.
  auto none = with_opt(query_wire("_hoplark.nothing." + std::string(kZone), LDNS_RR_TYPE_TXT, false), {});
  EXPECT_EQ(read_answer(answer(none, home)).rcode, LDNS_RCODE_NXDOMAIN);
  EXPECT_FALSE(read_answer(answer(none, home)).tc);
  EXPECT_FALSE(
      read_answer(answer(question(cookie_option(client, server)), asio::ip::make_address("::ffff:192.0.2.7"))).tc);
}

TEST_F(DnsAnswerTest, EdnsVersionsFlagsCookiesAndBrokenOptRecords) {
  auto q = query_wire(record_name(id_), LDNS_RR_TYPE_TXT, false);
  // The question's header alone, with no question in it.
  auto no_question = std::vector<std::uint8_t>(q.begin(), q.begin() + 12);
  no_question[5] = 0;
  const std::vector<std::uint8_t> first(8, 1), second(8, 2);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> query;
    int rcode;  // all twelve bits
    bool opt;
    bool dnssec_ok;
    std::vector<std::uint8_t> client;  // the client cookie that comes back, if any
  };
  const std::vector<Case> cases = {
      {"no OPT record, none back", q, LDNS_RCODE_NOERROR, false, false, {}},
      {"version 0", with_opt(q, {}), LDNS_RCODE_NOERROR, true, false, {}},
      {"the DO bit comes back", with_opt(q, {}, 0, true), LDNS_RCODE_NOERROR, true, true, {}},
      {"version 1: BADVERS", with_opt(q, {}, 1), 16, true, false, {}},
      {"version 1 with the DO bit", with_opt(q, {}, 1, true), 16, true, true, {}},
      // A FORMERR to a question with EDNS has EDNS too, or the asker would
      // take the relay for one without and ask again without.
      {"two OPT records", with_opt(q, {}, 0, false, 2), LDNS_RCODE_FORMERR, true, false, {}},
      {"a cookie of five bytes", with_opt(q, {0, 10, 0, 5, 1, 2, 3, 4, 5}), LDNS_RCODE_FORMERR, true, false, {}},
      {"a server cookie of seven bytes",
       with_opt(q, cookie_option(first, {1, 2, 3, 4, 5, 6, 7})),
       LDNS_RCODE_FORMERR,
       true,
       false,
       {}},
      {"a server cookie of 33 bytes",
       with_opt(q, cookie_option(first, std::vector<std::uint8_t>(33, 2))),
       LDNS_RCODE_FORMERR,
       true,
       false,
       {}},
      {"an option that overruns its record", with_opt(q, {0, 12, 0, 9, 0}), LDNS_RCODE_FORMERR, true, false, {}},
      {"an option the relay does not know", with_opt(q, {0, 12, 0, 2, 0, 0}), LDNS_RCODE_NOERROR, true, false, {}},
      {"a client cookie", with_opt(q, cookie_option(first)), LDNS_RCODE_NOERROR, true, false, first},
      {"two COOKIE options: the first counts", with_opt(q, concat(cookie_option(first), cookie_option(second))),
       LDNS_RCODE_NOERROR, true, false, first},
      // Only the first counts, but a later one of a length no cookie has
      // is as malformed as a first one.
      {"a second COOKIE option of five bytes",
       with_opt(q, concat(cookie_option(first), {0, 10, 0, 5, 1, 2, 3, 4, 5})),
       LDNS_RCODE_FORMERR,
       true,
       false,
       {}},
      {"a second COOKIE option with a server cookie of 33 bytes",
       with_opt(q, concat(cookie_option(first), cookie_option(second, std::vector<std::uint8_t>(33, 2)))),
       LDNS_RCODE_FORMERR,
       true,
       false,
       {}},
      {"a cookie and no question: the server cookie", with_opt(no_question, cookie_option(first)), LDNS_RCODE_NOERROR,
       true, false, first},
      {"no question and no cookie", with_opt(no_question, {}), LDNS_RCODE_FORMERR, true, false, {}},
      {"no question and no EDNS", no_question, LDNS_RCODE_FORMERR, false, false, {}},
  };
  DnsCookies cookies(DnsCookieSecret{4}, [] { return std::chrono::system_clock::now(); });
  for (auto transport : {DnsTransport::Udp, DnsTransport::Tcp}) {
    DnsAsker asker{transport, &cookies, asio::ip::make_address("192.0.2.1")};
    for (const auto& c : cases) {
      SCOPED_TRACE(transport == DnsTransport::Udp ? "udp" : "tcp");
      auto a = answer_dns_query(c.query, zone_, records_, asker);
      ASSERT_TRUE(a) << c.what;
      auto r = read_answer(*a);
      EXPECT_EQ(r.id, 0x1234) << c.what;
      EXPECT_EQ(r.extended_rcode << 4 | r.rcode, c.rcode) << c.what;
      EXPECT_EQ(r.opt, c.opt) << c.what;
      EXPECT_EQ(r.dnssec_ok, c.dnssec_ok) << c.what;
      // Over TCP as over UDP, a client cookie gets a server cookie.
      if (c.client.empty()) {
        EXPECT_TRUE(r.cookie.empty()) << c.what;
      } else {
        ASSERT_EQ(r.cookie.size(), 8u + kDnsServerCookieSize) << c.what;
        EXPECT_EQ(std::vector<std::uint8_t>(r.cookie.begin(), r.cookie.begin() + 8), c.client) << c.what;
      }
    }
  }
}

TEST_F(DnsAnswerTest, TheApexNamesTheRelayAsItsServer) {
  Msg m;
  auto wire = *ask(query_wire(kZone, LDNS_RR_TYPE_ANY, true));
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

// An answer cut short, because the rate limit lets it slip or because it is
// too large for the datagram or for a source not proven: the question
// alone, marked truncated, with the OPT record the asker sent one for and
// its server cookie when it sent a client cookie; never more than three
// times the question.
TEST_F(DnsAnswerTest, TruncatedAnswersCarryTheOptRecordAndTheCookie) {
  const auto small = held_;
  const auto large = record_for(key_, now_ms(), "https://relay.test./", 4);
  const std::vector<std::uint8_t> client(8, 3);
  const auto bare = query_wire(record_name(id_), LDNS_RR_TYPE_TXT, false);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> query;
    const std::vector<std::uint8_t>* record;
    bool slip;
    bool opt, cookie;
  };
  const std::vector<Case> cases = {
      {"let slip, with a client cookie", with_opt(bare, cookie_option(client)), &small, true, true, true},
      {"let slip, with EDNS alone", with_opt(bare, {}), &small, true, true, false},
      {"let slip, without EDNS", bare, &small, true, false, false},
      {"too large for a source not proven", with_opt(bare, cookie_option(client)), &large, false, true, true},
      {"too large for 512 bytes", bare, &large, false, false, false},
  };
  DnsCookies cookies(DnsCookieSecret{5}, [] { return std::chrono::system_clock::now(); });
  for (const auto& c : cases) {
    held_ = *c.record;
    DnsAsker asker{DnsTransport::Udp, &cookies, asio::ip::make_address("192.0.2.1")};
    asker.truncate = c.slip;
    auto a = answer_dns(c.query, zone_, records_, asker);
    ASSERT_TRUE(a) << c.what;
    auto r = read_answer(a->wire);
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
  const auto unknown = "_hoplark." + link::id_label(ed25519_public_key(key_of(2).seed())) + "." + kZone;
  auto two_questions = query_wire(record_name(id_), LDNS_RR_TYPE_TXT, false);
  two_questions[5] = 2;
  auto notify = query_wire(kZone, LDNS_RR_TYPE_SOA, false);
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
      {"NXDOMAIN, let slip", query_wire(unknown, LDNS_RR_TYPE_TXT, false), true, 3, LDNS_RCODE_NXDOMAIN, true, true},
      {"NXDOMAIN, cut to fit", query_wire(unknown, LDNS_RR_TYPE_TXT, false), false, 1, LDNS_RCODE_NXDOMAIN, true, true},
      {"NODATA, cut to fit", query_wire(record_name(id_), LDNS_RR_TYPE_A, false), false, 1, LDNS_RCODE_NOERROR, true,
       true},
      {"the record, let slip", query_wire(record_name(id_), LDNS_RR_TYPE_TXT, false), true, 3, LDNS_RCODE_NOERROR, true,
       true},
      {"REFUSED, let slip", query_wire("elsewhere.test.", LDNS_RR_TYPE_TXT, false), true, 3, LDNS_RCODE_REFUSED, false,
       true},
      {"FORMERR, let slip", two_questions, true, 3, LDNS_RCODE_FORMERR, false, false},
      {"NOTIMPL, let slip", notify, true, 3, LDNS_RCODE_NOTIMPL, false, false},
      {"BADVERS, let slip", with_opt(query_wire(kZone, LDNS_RR_TYPE_SOA, false), {}, 1), true, 3, 16, false, true},
  };
  for (const auto& c : cases) {
    DnsAsker asker{DnsTransport::Udp, nullptr, asio::ip::make_address("192.0.2.1"), c.unproven_factor, c.slip};
    auto a = answer_dns(c.query, zone_, records_, asker);
    ASSERT_TRUE(a) << c.what;
    auto r = read_answer(a->wire);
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

// Nothing goes to a well-known service's port, or to port 0, whatever came
// from it; and the ports resolvers ask from are answered.
TEST(DnsSourcePortTest, WellKnownServicePortsAndPortZeroAreNotAnswered) {
  struct Case {
    std::uint16_t port;
    bool answered;
  };
  const Case cases[] = {
      {0, false},   {7, false},   {13, false},   {17, false},   {19, false},   {37, false},    {123, false},
      {161, false}, {389, false}, {1023, false}, {1900, false}, {5353, false}, {11211, false}, {53, true},
      {1024, true}, {5300, true}, {32768, true}, {49154, true}, {60999, true}, {65535, true},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_source_port_answered(c.port), c.answered) << c.port;
}

// The UDP side's whole path on a clock held still, one datagram after
// another: past a rate of one, each kind of answer is dropped and let slip
// in turn; a made-up server cookie is no proof, a valid one is; and
// nothing at all goes to a well-known service's port.
TEST_F(DnsAnswerTest, TheUdpPathAsksTheRateLimitBeforeAnsweringAndSparesNoWellKnownPort) {
  const auto frozen = std::chrono::steady_clock::now();
  DnsRateLimit rate({1, 2, 65536}, SipKey{7}, [frozen] { return frozen; });
  std::uint32_t now_s = 1'800'000'000;
  DnsCookies cookies(DnsCookieSecret{3},
                     [&now_s] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_s)); });
  DnsUdpAnswerer answerer(zone_, records_, &cookies, rate, 3);
  const auto source = asio::ip::make_address("192.0.2.1");
  const std::vector<std::uint8_t> client(8, 0xc1);
  std::vector<std::uint8_t> made_up = {1, 0, 0, 0};
  for (int shift = 24; shift >= 0; shift -= 8) made_up.push_back(static_cast<std::uint8_t>(now_s >> shift));
  made_up.insert(made_up.end(), {9, 8, 7, 6, 5, 4, 3, 2});
  auto valid = cookies.make(std::span<const std::uint8_t, 8>(client.data(), 8), source);
  const auto record = query_wire(record_name(id_), LDNS_RR_TYPE_TXT, false);
  const auto missing = query_wire("_hoplark." + link::id_label(ed25519_public_key(key_of(2).seed())) + "." + kZone,
                                  LDNS_RR_TYPE_TXT, false);
  // Twelve bytes announcing a question that is not there.
  const std::vector<std::uint8_t> junk = {0xab, 0xcd, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  enum Outcome { Nothing, Whole, Truncated };
  struct Step {
    const char* what;
    std::vector<std::uint8_t> query;
    std::uint16_t port;
    Outcome outcome;
    int rcode;
  };
  const std::vector<Step> steps = {
      {"the record, within the rate", record, 40000, Whole, LDNS_RCODE_NOERROR},
      {"the record, past it", record, 40000, Nothing, 0},
      {"the record, let slip", record, 40000, Truncated, LDNS_RCODE_NOERROR},
      {"a missing name, counted apart", missing, 40000, Whole, LDNS_RCODE_NXDOMAIN},
      {"a missing name, past the rate", missing, 40000, Nothing, 0},
      {"a missing name, let slip", missing, 40000, Truncated, LDNS_RCODE_NXDOMAIN},
      {"the record with a made-up server cookie", with_opt(record, cookie_option(client, made_up)), 40000, Nothing, 0},
      {"the record with a valid server cookie",
       with_opt(record, cookie_option(client, std::vector<std::uint8_t>(valid.begin(), valid.end()))), 40000, Whole,
       LDNS_RCODE_NOERROR},
      {"the record from the echo port",
       with_opt(record, cookie_option(client, std::vector<std::uint8_t>(valid.begin(), valid.end()))), 7, Nothing, 0},
      {"junk from the chargen port", junk, 19, Nothing, 0},
      {"junk from the NTP port", junk, 123, Nothing, 0},
      {"junk from port 0", junk, 0, Nothing, 0},
      {"junk from a resolver's port", junk, 40000, Whole, LDNS_RCODE_FORMERR},
  };
  for (const auto& step : steps) {
    auto a = answerer.answer(step.query, source, step.port);
    ASSERT_EQ(a.has_value(), step.outcome != Nothing) << step.what;
    if (!a) continue;
    auto r = read_answer(*a);
    EXPECT_EQ(r.tc, step.outcome == Truncated) << step.what;
    EXPECT_EQ(r.rcode, step.rcode) << step.what;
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
  auto q = query_wire(record_name(id_), LDNS_RR_TYPE_TXT, true);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> query;
    DnsAnswerKind kind;
    std::vector<std::uint8_t> name;
  };
  const std::vector<Case> cases = {
      {"the record", q, DnsAnswerKind::Positive, record},
      {"the record in other case", query_wire("_HOPLARK." + label + ".IDS.Relay.TEST.", LDNS_RR_TYPE_TXT, true),
       DnsAnswerKind::Positive, record},
      {"the zone's SOA", query_wire(kZone, LDNS_RR_TYPE_SOA, true), DnsAnswerKind::Positive, zone},
      {"an id without a record",
       query_wire("_hoplark." + link::id_label(ed25519_public_key(key_of(2).seed())) + "." + kZone, LDNS_RR_TYPE_TXT,
                  true),
       DnsAnswerKind::NxDomain, zone},
      {"another type at the record", query_wire(record_name(id_), LDNS_RR_TYPE_A, true), DnsAnswerKind::NoData, zone},
      {"outside the zone", query_wire("elsewhere.test.", LDNS_RR_TYPE_TXT, true), DnsAnswerKind::Error, {}},
      {"a zone transfer", query_wire(kZone, LDNS_RR_TYPE_AXFR, true), DnsAnswerKind::Error, {}},
      {"a broken OPT record", with_opt(q, {0, 12, 0, 9, 0}), DnsAnswerKind::Error, {}},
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
          auto q = query_wire(link::dns_record_name(id_, std::string(zone_name)) + ".", LDNS_RR_TYPE_TXT, edns);
          auto a = answer_dns_query(q, zone, records_, DnsAsker{});
          ASSERT_TRUE(a) << what;
          auto read = read_answer(*a);
          EXPECT_FALSE(read.tc) << what << (edns ? " (EDNS)" : "");
          EXPECT_EQ(read.answers, 1u) << what;
          EXPECT_LE(a->size(), 3 * q.size()) << what << ": " << a->size() << " bytes to " << q.size();
        }
      }
    }
  }
}

// The secret of the server cookies changes every day; a cookie made with
// the one before is still good for the rest of its hour.
TEST(DnsCookiesTest, TheSecretRollsOverAndThePreviousOneIsGoodForItsHour) {
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  std::uint8_t next = 10;
  DnsCookies cookies(
      DnsCookieSecret{1}, [&now] { return now; },
      [&next]() -> std::optional<DnsCookieSecret> { return DnsCookieSecret{next++}; });
  const auto home = asio::ip::make_address("192.0.2.7");
  const std::array<std::uint8_t, 8> client = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto start = now;
  // Made just before the day is up, and checked after.
  now = start + std::chrono::hours(24) - std::chrono::minutes(10);
  auto before = cookies.make(client, home);
  struct Case {
    const char* what;
    std::chrono::seconds later;  // from `before` was made
    bool valid;
  };
  const Case cases[] = {
      {"at once", 0s, true},
      {"after the change, within its hour", 1800s, true},
      {"after its hour", 3700s, false},
  };
  for (const auto& c : cases) {
    now = start + std::chrono::hours(24) - std::chrono::minutes(10) + c.later;
    EXPECT_EQ(cookies.valid(client, before, home), c.valid) << c.what;
  }
  // A cookie made after the change is another secret's: the same question
  // at the same second gives another cookie than the first secret would.
  now = start + std::chrono::hours(25);
  auto after = cookies.make(client, home);
  EXPECT_TRUE(cookies.valid(client, after, home));
  DnsCookies first_secret(DnsCookieSecret{1}, [&now] { return now; });
  EXPECT_NE(after, first_secret.make(client, home));
  EXPECT_FALSE(first_secret.valid(client, after, home));
  EXPECT_EQ(next, 11) << "one new secret in a day";
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

DnsCookieSecret secret_of(std::string_view hex) {
  DnsCookieSecret out{};
  auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::chrono::system_clock::time_point at_second(std::uint32_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

// The examples of RFC 9018's appendix: from the same secret, client cookie,
// address and time, the relay makes the cookie any other server makes, and
// takes theirs, reserved bytes and all.
TEST(DnsCookiesTest, CookiesAreTheInteroperableVersionOne) {
  std::uint32_t now = 1559720000;
  auto clock = [&now] { return at_second(now); };
  DnsCookies jar(secret_of("e5e973e5a6b2a43f48e7dc849e37bfcf"), clock);
  auto client = [](std::string_view hex) {
    std::array<std::uint8_t, 8> out{};
    auto bytes = from_hex(hex);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  };
  auto as_vector = [](const DnsServerCookie& c) { return std::vector<std::uint8_t>(c.begin(), c.end()); };
  const auto first = asio::ip::make_address("198.51.100.100");
  const auto second = asio::ip::make_address("203.0.113.203");

  now = 1559731985;
  auto learned = jar.make(client("2464c4abcf10c957"), first);
  EXPECT_EQ(as_vector(learned), from_hex("010000005cf79f111f8130c3eee29480"));
  now = 1559734385;
  EXPECT_TRUE(jar.valid(client("2464c4abcf10c957"), learned, first));
  EXPECT_EQ(as_vector(jar.make(client("2464c4abcf10c957"), first)), from_hex("010000005cf7a871d4a564a1442aca77"));

  // Reserved bytes set: hashed as they came, not refused.
  const auto reserved = from_hex("01abcdef5cf78f71a314227b6679ebf5");
  now = 1559727985 + 60;
  EXPECT_TRUE(jar.valid(client("fc93fc62807ddb86"), reserved, second));
  auto zeroed = reserved;
  std::fill(zeroed.begin() + 1, zeroed.begin() + 4, 0);
  EXPECT_FALSE(jar.valid(client("fc93fc62807ddb86"), zeroed, second));
  now = 1559734700;
  EXPECT_EQ(as_vector(jar.make(client("fc93fc62807ddb86"), second)), from_hex("010000005cf7a9acf73a7810aca2381e"));
}

// A cookie is checked against the one secret that was current when it was
// stamped, and that is RFC 9018's IPv6 example with its secret replaced:
// the cookie made before the change is still good, and a fresh one comes
// from the new secret.
TEST(DnsCookiesTest, ACookieIsCheckedAgainstTheSecretItsStampFallsUnder) {
  const auto old_secret = secret_of("dd3bdf9344b678b185a6f5cb60fca715");
  const auto new_secret = secret_of("445536bcd2513298075a5d379663c962");
  const std::array<std::uint8_t, 8> client = {0x22, 0x68, 0x1a, 0xb9, 0x7d, 0x52, 0xc2, 0x98};
  const auto from = asio::ip::make_address("2001:db8:220:1:59de:d0f4:8769:82b8");
  constexpr std::uint32_t kMade = 1559741817, kAfter = 1559741961;
  // The old secret took over so that its day ends between the two.
  std::uint32_t now = kMade - 86'400 + 100;
  DnsCookies jar(
      old_secret, [&now] { return at_second(now); },
      [&new_secret]() -> std::optional<DnsCookieSecret> { return new_secret; });
  now = kMade;
  const auto before = jar.make(client, from);
  EXPECT_EQ(std::vector<std::uint8_t>(before.begin(), before.end()), from_hex("010000005cf7c57926556bd0934c72f8"));
  now = kAfter;
  const auto after = jar.make(client, from);
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.end()), from_hex("010000005cf7c609a6bb79d16625507a"));

  // Cookies that other jars make, stamped when asked.
  auto made = [&](const DnsCookieSecret& secret, std::uint32_t stamp, std::uint32_t jar_from) {
    std::uint32_t t = jar_from;
    DnsCookies other(secret, [&t] { return at_second(t); });
    t = stamp;
    return other.make(client, from);
  };
  struct Case {
    const char* what;
    DnsServerCookie cookie;
    bool valid;
  };
  const Case cases[] = {
      {"the old secret's, stamped before the change", before, true},
      {"the new secret's, stamped after it", after, true},
      {"the old secret's, stamped after the change", made(old_secret, kAfter, kAfter), false},
      {"the new secret's, stamped before the change", made(new_secret, kMade, kMade), false},
      {"another secret's, stamped now", made(secret_of("00112233445566778899aabbccddeeff"), kAfter, kAfter), false},
  };
  for (const auto& c : cases) EXPECT_EQ(jar.valid(client, c.cookie, from), c.valid) << c.what;
  // Stamped before a jar's first secret took over, a cookie is no
  // secret's, though this one's hash is right.
  std::uint32_t t = kAfter;
  DnsCookies fresh(old_secret, [&t] { return at_second(t); });
  EXPECT_FALSE(fresh.valid(client, made(old_secret, kAfter - 10, kAfter - 10), from));
  EXPECT_TRUE(fresh.valid(client, made(old_secret, kAfter, kAfter), from));
}

TEST_F(DnsAnswerTest, MessagesThatAreNoQuestionGetNoAnswerOrAnError) {
  auto q = query_wire(record_name(id_), LDNS_RR_TYPE_TXT, true);
  EXPECT_FALSE(ask(std::vector<std::uint8_t>(q.begin(), q.begin() + 11))) << "shorter than a header";
  auto response = q;
  response[2] |= 0x80;
  EXPECT_FALSE(ask(response)) << "an answer is never answered";

  auto cut = std::vector<std::uint8_t>(q.begin(), q.begin() + 20);
  auto formerr = read_answer(*ask(cut));
  EXPECT_EQ(formerr.rcode, LDNS_RCODE_FORMERR);
  EXPECT_EQ(formerr.id, 0x1234);

  auto notify = q;
  notify[2] = static_cast<std::uint8_t>((notify[2] & ~0x78) | (4 << 3));  // opcode NOTIFY
  EXPECT_EQ(read_answer(*ask(notify)).rcode, LDNS_RCODE_NOTIMPL);

  auto two = q;
  two[5] = 2;  // two questions announced, one there
  auto r = ask(two);
  ASSERT_TRUE(r);
  EXPECT_EQ(read_answer(*r).rcode, LDNS_RCODE_FORMERR);
}

TEST(DnsZoneTest, RefusesNamesThatAreNoZone) {
  EXPECT_FALSE(DnsZone::make({".", 30, kServer}));
  EXPECT_FALSE(DnsZone::make({"a..b", 30, kServer}));
  EXPECT_FALSE(DnsZone::make({std::string(64, 'a') + ".test", 30, kServer}));
  EXPECT_FALSE(DnsZone::make({kZone, 30, ""})) << "a zone needs its server's name";
  EXPECT_FALSE(DnsZone::make({kZone, 30, "a..b"}));
  EXPECT_EQ(DnsZone::make({"IDS.Relay.Test", 30, kServer}).value().name(), "ids.relay.test.");
}

// ---- the service on loopback, with the relay's HTTPS beside it

class DnsServiceTest : public ::testing::Test {
 protected:
  DnsServiceTest() {
    RelayServerOptions o;
    o.listen = {asio::ip::make_address("127.0.0.1"), 0};
    o.credentials = link::TlsCredentials::server_from_files(cert_.cert_file(), cert_.key_file()).value();
    relay_ = RelayServer::start(io_, std::move(o)).value();
    DnsServerOptions d;
    d.address = asio::ip::make_address("127.0.0.1");
    d.port = 0;
    d.zone.zone = kZone;
    d.zone.server_name = kServer;
    // The DNS side answers from a record of the test's choosing, so that it
    // can differ from what HTTPS holds. Like the relay's own records, it is
    // read and changed on the service's thread only: the answer reads the
    // bytes through the pointer after the source has returned.
    dns_ =
        DnsServer::start(io_.get_executor(), d, [this](const link::EndpointId& id) -> const std::vector<std::uint8_t>* {
          return id == id_ && !dns_record_.empty() ? &dns_record_ : nullptr;
        }).value();
    thread_ = std::thread([this] { io_.run(); });
    target_.url = link::parse_url(fmt::format("https://localhost:{}/", relay_->port())).value();
    target_.trust = link::TlsCredentials::client_trusting_file(cert_.cert_file()).value();
  }
  ~DnsServiceTest() override {
    asio::post(io_, [this] { dns_->stop(); });
    relay_->stop();
    thread_.join();
  }

  void serve_over_dns(std::vector<std::uint8_t> bytes) {
    std::promise<void> done;
    asio::post(io_, [this, &bytes, &done] {
      dns_record_ = std::move(bytes);
      done.set_value();
    });
    done.get_future().get();
  }
  void publish(std::vector<std::uint8_t> bytes) {
    auto r =
        asio::co_spawn(rt_.new_strand(), link::publish_address_record(target_, id_, std::move(bytes)), asio::use_future)
            .get();
    ASSERT_TRUE(r) << r.error();
  }
  link::AddressLookupSettings settings(bool https, bool dns) {
    link::AddressLookupSettings s;
    s.https = https;
    s.dns = dns;
    s.dns_zones = {kZone};
    s.dns_query.servers = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), dns_->port())};
    // The service always answers; a busy machine may take seconds to.
    s.dns_query.timeout = 1min;
    return s;
  }
  std::pair<std::optional<link::FoundRecord>, std::vector<std::string>> look_up(bool https, bool dns) {
    auto lines = std::make_shared<std::vector<std::string>>();
    auto found = asio::co_spawn(rt_.new_strand(),
                                link::look_up_address_record(id_, settings(https, dns), {target_},
                                                             [lines](const std::string& l) { lines->push_back(l); }),
                                asio::use_future)
                     .get();
    return {found, *lines};
  }
  std::string from_dns() const { return "dns " + link::dns_record_name(id_, kZone); }

  hoplark::link::link_testing::TestCertificate cert_;
  Runtime rt_{2, 2};
  asio::io_context io_;
  std::shared_ptr<RelayServer> relay_;
  std::shared_ptr<DnsServer> dns_;
  std::thread thread_;
  link::RelayTarget target_;
  link::HostKey key_ = key_of(7);
  link::EndpointId id_ = ed25519_public_key(key_.seed());
  std::vector<std::uint8_t> dns_record_;  // on io_'s thread
};

TEST_F(DnsServiceTest, CAresFindsTheRecordOverUdpAndTcpGivesTheSame) {
  auto bytes = record_for(key_, now_ms(), "https://relay.test./", 4);
  serve_over_dns(bytes);
  auto r = link::query_txt_blocking(link::dns_record_name(id_, kZone), settings(false, true).dns_query);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(link::record_from_txt(r->front()).value(), bytes);
  // A name without a record is no error, only nothing.
  auto none = link::query_txt_blocking(link::dns_record_name(ed25519_public_key(key_of(9).seed()), kZone),
                                       settings(false, true).dns_query);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // Over TCP: two questions on one connection, each framed by its length.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), dns_->port()});
  for (std::uint16_t id : {7, 8}) {
    auto q = query_wire(link::dns_record_name(id_, kZone) + ".", LDNS_RR_TYPE_TXT, false, id);
    std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(q.size() >> 8), static_cast<std::uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    asio::write(s, asio::buffer(framed));
    std::array<std::uint8_t, 2> head{};
    asio::read(s, asio::buffer(head));
    std::vector<std::uint8_t> answer(static_cast<std::size_t>(head[0]) << 8 | head[1]);
    asio::read(s, asio::buffer(answer));
    auto a = read_answer(answer);
    EXPECT_EQ(a.id, id);
    EXPECT_FALSE(a.tc);
    EXPECT_EQ(link::record_from_txt(a.txt).value(), bytes);
  }
}

TEST_F(DnsServiceTest, TheNewerOfHttpsAndDnsWinsEitherWayRound) {
  struct Case {
    const char* what;
    std::uint64_t https_age_ms;
    std::uint64_t dns_age_ms;
    bool dns_wins;
  };
  const std::vector<Case> cases = {{"dns newer", 9000, 1000, true}, {"https newer", 1000, 9000, false}};
  std::uint64_t base = now_ms() - 60'000;
  for (const auto& c : cases) {
    // Each case's records are newer than the last one's, so the relay takes them.
    base += 20'000;
    publish(record_for(key_, base - c.https_age_ms, "https://by-https.test./"));
    serve_over_dns(record_for(key_, base - c.dns_age_ms, "https://by-dns.test./"));
    auto [found, lines] = look_up(true, true);
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->record.relays.front(), c.dns_wins ? "https://by-dns.test./" : "https://by-https.test./") << c.what;
    auto older = c.dns_wins ? target_.url.text() : from_dns();
    auto newer = c.dns_wins ? from_dns() : target_.url.text();
    EXPECT_EQ(lines, std::vector<std::string>{fmt::format(
                         "lookup: {} refused: its record is older than the one from {}", older, newer)})
        << c.what;
  }
}

TEST_F(DnsServiceTest, ForgedAndOversizedDnsAnswersAreRefusedWithALine) {
  auto other = key_of(8);
  auto forged = record_for(key_, now_ms(), "https://forged.test./");
  forged.back() ^= 1;  // the signature's last byte
  // More than any record can be: five full strings.
  std::vector<std::uint8_t> oversized(link::kAddressRecordMaxSize + 100, 'x');
  struct Case {
    const char* what;
    std::vector<std::uint8_t> served;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"forged", forged, "an address record's signature does not verify"},
      {"another key's", record_for(other, now_ms(), "https://other.test./"), "an address record signed by another key"},
      {"oversized", oversized, "a dns answer is over the size of an address record (1024 bytes at most)"},
  };
  for (const auto& c : cases) {
    serve_over_dns(c.served);
    auto [found, lines] = look_up(false, true);
    EXPECT_FALSE(found) << c.what;
    EXPECT_EQ(lines, std::vector<std::string>{fmt::format("lookup: {} refused: {}", from_dns(), c.reason)}) << c.what;
  }
  // Beside a valid record over HTTPS, a refused DNS answer costs nothing.
  auto good = record_for(key_, now_ms() - 5000, "https://by-https.test./");
  publish(good);
  serve_over_dns(forged);
  auto [found, lines] = look_up(true, true);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bytes, good);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace hoplark::relay
