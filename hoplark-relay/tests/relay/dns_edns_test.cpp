// EDNS and DNS cookies in the relay's answers, built in-process: versions,
// the DO bit and broken OPT records, over UDP and TCP alike; and the server
// cookies themselves, interoperable with other servers' and made from a
// secret that changes every day.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "dns_answers.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(DnsAnswerTest, EdnsVersionsFlagsCookiesAndBrokenOptRecords) {
  auto q = dns_question(record_name(id_), LDNS_RR_TYPE_TXT, false);
  const auto no_question = dns_no_question();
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
      {"version 0", dns_with_opt(q, {}), LDNS_RCODE_NOERROR, true, false, {}},
      {"the DO bit comes back", dns_with_opt(q, {}, 0, true), LDNS_RCODE_NOERROR, true, true, {}},
      {"version 1: BADVERS", dns_with_opt(q, {}, 1), 16, true, false, {}},
      {"version 1 with the DO bit", dns_with_opt(q, {}, 1, true), 16, true, true, {}},
      // A FORMERR to a question with EDNS has EDNS too, or the asker would
      // take the relay for one without and ask again without.
      {"two OPT records", dns_with_opt(q, {}, 0, false, 2), LDNS_RCODE_FORMERR, true, false, {}},
      {"a cookie of five bytes", dns_with_opt(q, {0, 10, 0, 5, 1, 2, 3, 4, 5}), LDNS_RCODE_FORMERR, true, false, {}},
      {"a server cookie of seven bytes",
       dns_with_opt(q, dns_cookie_option(first, {1, 2, 3, 4, 5, 6, 7})),
       LDNS_RCODE_FORMERR,
       true,
       false,
       {}},
      {"a server cookie of 33 bytes",
       dns_with_opt(q, dns_cookie_option(first, std::vector<std::uint8_t>(33, 2))),
       LDNS_RCODE_FORMERR,
       true,
       false,
       {}},
      {"an option that overruns its record", dns_with_opt(q, {0, 12, 0, 9, 0}), LDNS_RCODE_FORMERR, true, false, {}},
      {"an option the relay does not know", dns_with_opt(q, {0, 12, 0, 2, 0, 0}), LDNS_RCODE_NOERROR, true, false, {}},
      {"a client cookie", dns_with_opt(q, dns_cookie_option(first)), LDNS_RCODE_NOERROR, true, false, first},
      {"two COOKIE options: the first counts",
       dns_with_opt(q, concat(dns_cookie_option(first), dns_cookie_option(second))), LDNS_RCODE_NOERROR, true, false,
       first},
      // Only the first counts, but a later one of a length no cookie has
      // is as malformed as a first one.
      {"a second COOKIE option of five bytes",
       dns_with_opt(q, concat(dns_cookie_option(first), {0, 10, 0, 5, 1, 2, 3, 4, 5})),
       LDNS_RCODE_FORMERR,
       true,
       false,
       {}},
      {"a second COOKIE option with a server cookie of 33 bytes",
       dns_with_opt(q, concat(dns_cookie_option(first), dns_cookie_option(second, std::vector<std::uint8_t>(33, 2)))),
       LDNS_RCODE_FORMERR,
       true,
       false,
       {}},
      {"a cookie and no question: the server cookie", dns_with_opt(no_question, dns_cookie_option(first)),
       LDNS_RCODE_NOERROR, true, false, first},
      {"no question and no cookie", dns_with_opt(no_question, {}), LDNS_RCODE_FORMERR, true, false, {}},
      {"no question and no EDNS", no_question, LDNS_RCODE_FORMERR, false, false, {}},
  };
  DnsCookies cookies(DnsCookieSecret{4}, system_clock());
  for (auto transport : {DnsTransport::Udp, DnsTransport::Tcp}) {
    DnsAsker asker{transport, &cookies, asio::ip::make_address("192.0.2.1")};
    for (const auto& c : cases) {
      SCOPED_TRACE(transport == DnsTransport::Udp ? "udp" : "tcp");
      auto a = answer_dns_query(c.query, zone_, records_, asker);
      ASSERT_TRUE(a) << c.what;
      auto r = read_dns_answer(*a);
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

// The secret of the server cookies changes every day; a cookie made with
// the one before is still good for the rest of its hour.
TEST(DnsCookiesTest, TheSecretRollsOverAndThePreviousOneIsGoodForItsHour) {
  const WallTime start = std::chrono::seconds(1'800'000'000);
  auto clock = std::make_shared<ManualClock>(start);
  std::uint8_t next = 10;
  DnsCookies cookies(DnsCookieSecret{1}, clock,
                     [&next]() -> std::optional<DnsCookieSecret> { return DnsCookieSecret{next++}; });
  const auto home = asio::ip::make_address("192.0.2.7");
  const std::array<std::uint8_t, 8> client = {1, 2, 3, 4, 5, 6, 7, 8};
  // Made just before the day is up, and checked after.
  clock->set_wall(start + std::chrono::hours(24) - std::chrono::minutes(10));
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
    clock->set_wall(start + std::chrono::hours(24) - std::chrono::minutes(10) + c.later);
    EXPECT_EQ(cookies.valid(client, before, home), c.valid) << c.what;
  }
  // A cookie made after the change is another secret's: the same question
  // at the same second gives another cookie than the first secret would.
  clock->set_wall(start + std::chrono::hours(25));
  auto after = cookies.make(client, home);
  EXPECT_TRUE(cookies.valid(client, after, home));
  DnsCookies first_secret(DnsCookieSecret{1}, clock);
  EXPECT_NE(after, first_secret.make(client, home));
  EXPECT_FALSE(first_secret.valid(client, after, home));
  EXPECT_EQ(next, 11) << "one new secret in a day";
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  return parse_hex(hex).value();
}

DnsCookieSecret secret_of(std::string_view hex) {
  DnsCookieSecret out{};
  auto bytes = from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A clock whose wall time is at second `s` since 1970.
std::shared_ptr<ManualClock> at_second(std::uint32_t s) {
  return std::make_shared<ManualClock>(std::chrono::seconds(s));
}

// The examples of RFC 9018's appendix: from the same secret, client cookie,
// address and time, the relay makes the cookie any other server makes, and
// takes theirs, reserved bytes and all.
TEST(DnsCookiesTest, CookiesAreTheInteroperableVersionOne) {
  auto clock = at_second(1559720000);
  auto set_wall = [&clock](std::uint32_t s) { clock->set_wall(std::chrono::seconds(s)); };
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

  set_wall(1559731985);
  auto learned = jar.make(client("2464c4abcf10c957"), first);
  EXPECT_EQ(as_vector(learned), from_hex("010000005cf79f111f8130c3eee29480"));
  set_wall(1559734385);
  EXPECT_TRUE(jar.valid(client("2464c4abcf10c957"), learned, first));
  EXPECT_EQ(as_vector(jar.make(client("2464c4abcf10c957"), first)), from_hex("010000005cf7a871d4a564a1442aca77"));

  // Reserved bytes set: hashed as they came, not refused.
  const auto reserved = from_hex("01abcdef5cf78f71a314227b6679ebf5");
  set_wall(1559727985 + 60);
  EXPECT_TRUE(jar.valid(client("fc93fc62807ddb86"), reserved, second));
  auto zeroed = reserved;
  std::fill(zeroed.begin() + 1, zeroed.begin() + 4, 0);
  EXPECT_FALSE(jar.valid(client("fc93fc62807ddb86"), zeroed, second));
  set_wall(1559734700);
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
  auto clock = at_second(kMade - 86'400 + 100);
  DnsCookies jar(old_secret, clock, [&new_secret]() -> std::optional<DnsCookieSecret> { return new_secret; });
  clock->set_wall(std::chrono::seconds(kMade));
  const auto before = jar.make(client, from);
  EXPECT_EQ(std::vector<std::uint8_t>(before.begin(), before.end()), from_hex("010000005cf7c57926556bd0934c72f8"));
  clock->set_wall(std::chrono::seconds(kAfter));
  const auto after = jar.make(client, from);
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.end()), from_hex("010000005cf7c609a6bb79d16625507a"));

  // Cookies that other jars make, stamped when asked.
  auto made = [&](const DnsCookieSecret& secret, std::uint32_t stamp, std::uint32_t jar_from) {
    auto jar_clock = at_second(jar_from);
    DnsCookies other(secret, jar_clock);
    jar_clock->set_wall(std::chrono::seconds(stamp));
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
  DnsCookies fresh(old_secret, at_second(kAfter));
  EXPECT_FALSE(fresh.valid(client, made(old_secret, kAfter - 10, kAfter - 10), from));
  EXPECT_TRUE(fresh.valid(client, made(old_secret, kAfter, kAfter), from));
}

}  // namespace
}  // namespace hoplark::relay
