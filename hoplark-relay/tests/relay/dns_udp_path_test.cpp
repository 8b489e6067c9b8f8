// The relay's DNS service over UDP without its socket: one datagram after
// another through the rate limit and the source port's filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "dns_answers.h"

namespace hoplark::relay {
namespace {

// The services above the well-known range that answer whatever they are
// sent, and so would bounce the relay's answers back at it or multiply a
// forger's: this test's own list, so that one dropped from the relay's shows.
struct Reflector {
  std::uint16_t port;
  const char* service;
};
constexpr Reflector kReflectors[] = {
    {1434, "SQL Server's browser"}, {1900, "SSDP"}, {3283, "Apple Remote Desktop"}, {3702, "WS-Discovery"},
    {5353, "multicast DNS"},        {5683, "CoAP"}, {10001, "Ubiquiti discovery"},  {11211, "memcached"},
};

// Nothing goes to a well-known service's port, or to port 0, whatever came
// from it; and the ports resolvers ask from are answered, 53 among them.
TEST(DnsSourcePortTest, WellKnownServicePortsAndPortZeroAreNotAnswered) {
  struct Case {
    std::uint16_t port;
    bool answered;
    std::string why;
  };
  std::vector<Case> cases;
  // Every port of the well-known range, port 0 among them, but for DNS's own:
  // a resolver may be set to ask from 53, and a DNS server there does not
  // answer an answer.
  for (std::uint16_t port = 0; port < 1024; ++port)
    cases.push_back({port, port == 53, port == 53 ? "DNS's own port" : "a well-known port"});
  for (const auto& r : kReflectors) {
    cases.push_back({r.port, false, r.service});
    // Only the service's own port: its neighbours are a resolver's like any.
    cases.push_back({static_cast<std::uint16_t>(r.port - 1), true, std::string("below ") + r.service});
    cases.push_back({static_cast<std::uint16_t>(r.port + 1), true, std::string("above ") + r.service});
  }
  for (std::uint16_t port : {1024, 5300, 32768, 49154, 60999, 65535})
    cases.push_back({port, true, "a resolver's port"});
  for (const auto& c : cases) EXPECT_EQ(dns_source_port_answered(c.port), c.answered) << c.port << ": " << c.why;
}

// The UDP side's whole path on a clock held still, one datagram after
// another: past a rate of one, each kind of answer is dropped and let slip
// in turn; a made-up server cookie is no proof, a valid one is; and
// nothing at all goes to a well-known service's port.
TEST_F(DnsAnswerTest, TheUdpPathAsksTheRateLimitBeforeAnsweringAndSparesNoWellKnownPort) {
  const std::uint32_t now_s = 1'800'000'000;
  auto clock = std::make_shared<ManualClock>(std::chrono::seconds(now_s));
  DnsRateLimit rate({1, 2, 65536}, SipKey{7}, clock);
  DnsCookies cookies(DnsCookieSecret{3}, clock);
  DnsUdpAnswerer answerer(zone_, records_, &cookies, rate, 3);
  const auto source = asio::ip::make_address("192.0.2.1");
  const std::vector<std::uint8_t> client(8, 0xc1);
  std::vector<std::uint8_t> made_up = {1, 0, 0, 0};
  append_be32(made_up, now_s);
  made_up.insert(made_up.end(), {9, 8, 7, 6, 5, 4, 3, 2});
  auto valid = cookies.make(std::span<const std::uint8_t, 8>(client.data(), 8), source);
  const auto record = dns_question(record_name(id_), LDNS_RR_TYPE_TXT, false);
  const auto missing = dns_question(missing_, LDNS_RR_TYPE_TXT, false);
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
      {"the record with a made-up server cookie", dns_with_opt(record, dns_cookie_option(client, made_up)), 40000,
       Nothing, 0},
      {"the record with a valid server cookie",
       dns_with_opt(record, dns_cookie_option(client, std::vector<std::uint8_t>(valid.begin(), valid.end()))), 40000,
       Whole, LDNS_RCODE_NOERROR},
      {"the record from the echo port",
       dns_with_opt(record, dns_cookie_option(client, std::vector<std::uint8_t>(valid.begin(), valid.end()))), 7,
       Nothing, 0},
      {"junk from the chargen port", junk, 19, Nothing, 0},
      {"junk from the NTP port", junk, 123, Nothing, 0},
      {"junk from port 0", junk, 0, Nothing, 0},
      {"junk from a resolver's port", junk, 40000, Whole, LDNS_RCODE_FORMERR},
  };
  for (const auto& step : steps) {
    auto a = answerer.answer(step.query, source, step.port);
    ASSERT_EQ(a.has_value(), step.outcome != Nothing) << step.what;
    if (!a) continue;
    auto r = read_dns_answer(*a);
    EXPECT_EQ(r.tc, step.outcome == Truncated) << step.what;
    EXPECT_EQ(r.rcode, step.rcode) << step.what;
  }
}

}  // namespace
}  // namespace hoplark::relay
