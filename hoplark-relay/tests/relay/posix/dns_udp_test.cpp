// The relay's DNS service over real sockets on loopback: bound to the
// wildcard address it answers each question from the address the question
// was sent to, on IPv4 and IPv6, and takes TCP on both; and dig, where it is
// installed, reads its answers as resolvers do.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "base/bytes.h"
#include "base_testing/posix/child_process.h"
#include "link/address/address_record.h"
#include "link/lookup/dns_record.h"
#include "link_testing/host_keys.h"
#include "relay/dns.h"
#include "relay_testing/dns_question.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using relay_testing::dns_cookie_option;
using relay_testing::dns_framed_for_tcp;
using relay_testing::dns_question;
using relay_testing::dns_with_opt;
using relay_testing::DnsAnswerRead;
using relay_testing::read_dns_answer;

constexpr const char* kZone = "ids.relay.test.";

// A DNS service on a thread of its own, holding one record that never
// changes (so the test may read it from its own thread).
struct DnsOnThread {
  DnsOnThread(const char* address, std::vector<std::uint8_t> record, link::EndpointId id, DnsServerOptions d = {})
      : held(std::move(record)), held_id(id) {
    d.address = asio::ip::make_address(address);
    d.port = 0;
    d.zone = {kZone, 30, "relay.test."};
    dns =
        DnsServer::start(io.get_executor(), d, [this](const link::EndpointId& id) -> const std::vector<std::uint8_t>* {
          return id == held_id ? &held : nullptr;
        }).value();
    thread = std::thread([this] { io.run(); });
  }
  ~DnsOnThread() {
    asio::post(io, [this] { dns->stop(); });
    thread.join();
  }
  std::vector<std::uint8_t> held;
  link::EndpointId held_id;
  asio::io_context io;
  std::shared_ptr<DnsServer> dns;
  std::thread thread;
};

std::vector<std::uint8_t> soa_question(std::uint16_t id) {
  return dns_question(kZone, LDNS_RR_TYPE_SOA, false, id);
}

// Sends a question to `to` from a socket of its family and gives where the
// answer came from, or nothing within a few seconds.
std::optional<udp::endpoint> answered_from(const udp::endpoint& to, std::uint16_t id) {
  asio::io_context io;
  udp::socket s(io);
  std::error_code ec;
  s.open(to.protocol(), ec);
  if (ec) return std::nullopt;
  auto q = soa_question(id);
  s.send_to(asio::buffer(q), to, 0, ec);
  if (ec) return std::nullopt;
  std::array<std::uint8_t, 1500> buf{};
  udp::endpoint from;
  std::optional<udp::endpoint> got;
  s.async_receive_from(asio::buffer(buf), from, [&](std::error_code e, std::size_t n) {
    if (!e && n >= 12 && load_be16(buf.data()) == id) got = from;
  });
  io.run_for(5s);
  return got;
}

bool ipv6_loopback() {
  asio::io_context io;
  udp::socket s(io);
  std::error_code ec;
  s.open(udp::v6(), ec);
  if (!ec) s.bind({asio::ip::address_v6::loopback(), 0}, ec);
  return !ec;
}

link::EndpointId some_id() {
  link::EndpointId id{};
  id.fill(7);
  return id;
}

TEST(DnsUdpTest, AWildcardServiceAnswersFromTheAddressAsked) {
  DnsOnThread service("0.0.0.0", {}, some_id());
  auto port = service.dns->port();
  std::uint16_t id = 100;
  // Every 127/8 address is the loopback's on Linux, without configuration.
  for (const char* to : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    udp::endpoint target(asio::ip::make_address(to), port);
    auto from = answered_from(target, ++id);
    ASSERT_TRUE(from) << "no answer from " << to;
    EXPECT_EQ(*from, target);
  }
  if (!ipv6_loopback()) {
    std::printf("[ note ] no IPv6 loopback here: the ::1 part is left out\n");
    return;
  }
  udp::endpoint target(asio::ip::make_address("::1"), port);
  auto from = answered_from(target, ++id);
  ASSERT_TRUE(from) << "no answer over IPv6";
  EXPECT_EQ(*from, target);
  // The wildcard's TCP side takes IPv6 askers too.
  asio::io_context io;
  asio::ip::tcp::socket tcp(io);
  std::error_code ec;
  tcp.connect({asio::ip::make_address("::1"), port}, ec);
  ASSERT_FALSE(ec) << "no DNS over TCP on ::1: " << ec.message();
  asio::write(tcp, asio::buffer(dns_framed_for_tcp(soa_question(++id))), ec);
  std::array<std::uint8_t, 2> head{};
  if (!ec) asio::read(tcp, asio::buffer(head), ec);
  ASSERT_FALSE(ec) << "no answer over TCP on ::1: " << ec.message();
  std::vector<std::uint8_t> answer(load_be16(head.data()));
  asio::read(tcp, asio::buffer(answer), ec);
  ASSERT_FALSE(ec);
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(load_be16(answer.data()), id);
}

// A question for `name` with an OPT record carrying a COOKIE option: the
// client's eight bytes, then the server's.
std::vector<std::uint8_t> cookie_question(const std::string& name, std::uint16_t id,
                                          const std::vector<std::uint8_t>& cookie) {
  return dns_with_opt(dns_question(name, LDNS_RR_TYPE_SOA, false, id), dns_cookie_option(cookie));
}

// The rate limit and the cookies on the service's clock, held still: past
// the rate of one, the zone's SOA is dropped and let slip in turn, the
// slipped answers truncated with the OPT record and a server cookie; that
// cookie, returned, is answered whole; and a missing name is counted apart.
// Only that clock moving on gives the rate room again and ends the cookie's
// hour. Datagrams on loopback arrive in order, so the last answer tells that
// every question before it has had its turn.
TEST(DnsUdpTest, TheServiceLimitsEachKindOfAnswerApartAndSparesAProvenSource) {
  DnsServerOptions d;
  d.rate = {1, 2, 65536};
  auto clock = std::make_shared<ManualClock>();
  d.clock = clock;
  DnsOnThread service("127.0.0.1", {}, some_id(), d);
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), service.dns->port());
  std::map<std::uint16_t, DnsAnswerRead> got;
  std::array<std::uint8_t, 1500> buf{};
  // Reads answers until the one to `last` (or, should it never come, for a
  // long while: a failure either way).
  auto read_until = [&](std::uint16_t last) {
    bool done = false;
    std::function<void()> next = [&] {
      s.async_receive(asio::buffer(buf), [&](std::error_code ec, std::size_t n) {
        if (ec || n < 12) return;
        std::uint16_t id = load_be16(buf.data());
        got[id] = read_dns_answer(std::span(buf.data(), n));
        if (id == last) {
          done = true;
          return;
        }
        next();
      });
    };
    next();
    io.restart();
    io.run_for(30s);
    return done;
  };
  const std::vector<std::uint8_t> client(8, 0x5a);
  s.send_to(asio::buffer(cookie_question(kZone, 1, client)), to);
  ASSERT_TRUE(read_until(1));
  ASSERT_EQ(got[1].cookie.size(), 8u + kDnsServerCookieSize);
  for (std::uint16_t id = 2; id <= 5; ++id) s.send_to(asio::buffer(cookie_question(kZone, id, client)), to);
  s.send_to(asio::buffer(cookie_question(kZone, 6, got[1].cookie)), to);
  s.send_to(asio::buffer(cookie_question(std::string("nothing.") + kZone, 7, client)), to);
  ASSERT_TRUE(read_until(7));

  struct Case {
    std::uint16_t id;
    const char* what;
    bool answered, truncated;
  };
  const Case cases[] = {
      {1, "within the rate", true, false},
      {2, "past it: dropped", false, false},
      {3, "then let slip", true, true},
      {4, "dropped", false, false},
      {5, "let slip", true, true},
      {6, "with its server cookie", true, false},
      {7, "a missing name, counted apart", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(got.contains(c.id), c.answered);
    if (!c.answered) continue;
    EXPECT_EQ(got[c.id].tc, c.truncated);
    EXPECT_TRUE(got[c.id].opt);
    EXPECT_EQ(got[c.id].cookie.size(), 8u + kDnsServerCookieSize);
  }
  EXPECT_EQ(got[7].rcode, LDNS_RCODE_NXDOMAIN);

  // Two hours on the service's clock: the rate has room again, and the
  // server cookie, past its hour, proves nothing, so its question is
  // counted and, the room just taken, dropped.
  clock->advance(2h);
  s.send_to(asio::buffer(cookie_question(kZone, 8, client)), to);
  s.send_to(asio::buffer(cookie_question(kZone, 9, got[1].cookie)), to);
  s.send_to(asio::buffer(cookie_question(std::string("nothing.") + kZone, 10, client)), to);
  ASSERT_TRUE(read_until(10));
  ASSERT_TRUE(got.contains(8));
  EXPECT_FALSE(got[8].tc);
  EXPECT_FALSE(got.contains(9));
}

// The source port is read from each datagram: a resolver's port whose two
// bytes, swapped, would make a well-known port is answered; and where the
// test may bind a well-known port (as root), nothing goes back to it.
// Datagrams on loopback arrive in order, so the resolver's answer tells
// that the question before it has had its turn.
TEST(DnsUdpTest, NothingGoesBackToAWellKnownPortAndAResolversPortIsAnswered) {
  DnsOnThread service("127.0.0.1", {}, some_id());
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), service.dns->port());
  asio::io_context io;
  auto bound = [&io](std::initializer_list<std::uint16_t> ports) -> std::optional<udp::socket> {
    for (auto port : ports) {
      udp::socket s(io);
      std::error_code ec;
      s.open(udp::v4(), ec);
      if (!ec) s.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
      if (!ec) return s;
    }
    return std::nullopt;
  };
  auto resolver = bound({0xc002, 0xc003, 0xc102, 0xc202});
  ASSERT_TRUE(resolver) << "no port free to ask from";
  auto chargen = bound({19});
  if (chargen) {
    chargen->send_to(asio::buffer(soa_question(1)), to);
  } else {
    std::printf("[ note ] port 19 cannot be bound here (not root): only the resolver's part runs\n");
  }
  resolver->send_to(asio::buffer(soa_question(2)), to);
  std::array<std::uint8_t, 1500> buf{};
  bool answered = false;
  resolver->async_receive(asio::buffer(buf), [&](std::error_code ec, std::size_t n) {
    answered = !ec && n >= 12 && load_be16(buf.data()) == 2;
  });
  io.run_for(30s);
  ASSERT_TRUE(answered) << "no answer to port " << resolver->local_endpoint().port();
  if (!chargen) return;
  chargen->non_blocking(true);
  std::error_code ec;
  chargen->receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "an answer went to port 19";
}

// ---- dig

std::optional<std::string> dig_program() {
  for (const char* p : {"/usr/bin/dig", "/usr/local/bin/dig", "/bin/dig"})
    if (std::filesystem::exists(p)) return p;
  return std::nullopt;
}

class DigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dig_ = dig_program();
    if (!dig_) GTEST_SKIP() << "dig is not installed (tools/setup installs it with bind9-dnsutils)";
  }
  // dig's whole output for these arguments, after the server and port.
  std::string dig(std::vector<std::string> args) {
    std::vector<std::string> argv = {*dig_,     "@127.0.0.1", "-p", std::to_string(service_.dns->port()),
                                     "+time=3", "+tries=1"};
    argv.insert(argv.end(), args.begin(), args.end());
    hoplark::base_testing::ChildProcess p(argv);
    EXPECT_EQ(p.wait_exit(30s), 0) << p.output();
    return p.output();
  }
  link::HostKey key_ = link::link_testing::key_of(5);
  link::EndpointId id_ = ed25519_public_key(key_.seed());
  // A record of about 1 KB: far over three times a question.
  std::vector<std::uint8_t> record_ = [this] {
    link::AddressRecord r;
    r.id = id_;
    r.stamp_ms = 1'700'000'000'000;
    for (int i = 0; i < 4; ++i) r.relays.push_back(fmt::format("https://{}{}.example./", std::string(200, 'r'), i));
    return link::sign_address_record(r, key_).value();
  }();
  DnsOnThread service_{"127.0.0.1", record_, id_};
  std::optional<std::string> dig_;
  std::string record_name_ = link::dns_record_name(id_, kZone) + ".";
};

TEST_F(DigTest, AnswersAsResolversExpect) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"the name server", {"NS", kZone}, {"status: NOERROR", " aa", "\tNS\trelay.test."}},
      {"the SOA",
       {"SOA", kZone},
       {"status: NOERROR", "\tSOA\trelay.test. hostmaster.ids.relay.test. 1 3600 600 86400 30"}},
      {"EDNS version 1", {"+edns=1", "+noednsnegotiation", "SOA", kZone}, {"status: BADVERS", "EDNS: version: 0"}},
      {"the DO bit", {"+dnssec", "SOA", kZone}, {"status: NOERROR", "flags: do;"}},
      {"a label holding a full stop", {"TXT", "foo\\.ids.relay.test."}, {"status: REFUSED"}},
      {"a zone transfer", {"AXFR", kZone}, {"Transfer failed."}},
      {"the record, by TCP after a truncated answer",
       {"TXT", record_name_},
       {"Truncated, retrying in TCP mode.", "status: NOERROR", "ANSWER: 1,"}},
      // dig checks the server cookie it gets back against its own client
      // cookie ("good"), over UDP and TCP alike.
      {"a cookie", {"+cookie", "SOA", kZone}, {"status: NOERROR", "ANSWER: 1,", "(good)"}},
      {"a cookie over TCP", {"+cookie", "+tcp", "SOA", kZone}, {"status: NOERROR", "ANSWER: 1,", "(good)"}},
      {"a cookie, by TCP after a truncated answer",
       {"+cookie", "TXT", record_name_},
       {"Truncated, retrying in TCP mode.", "ANSWER: 1,", "(good)"}},
      {"a cookie and no question: the server cookie",
       {"+cookie", "+header-only", "SOA", kZone},
       {"status: NOERROR", "QUERY: 0,", "(good)"}},
  };
  for (const auto& c : cases) {
    auto out = dig(c.args);
    for (const auto& e : c.expected)
      EXPECT_NE(out.find(e), std::string::npos) << c.what << ": no \"" << e << "\" in\n" << out;
  }
}

TEST_F(DigTest, TheServerCookieBringsTheWholeAnswerOverUdp) {
  // Without TCP: the first answer is truncated and carries a server cookie.
  auto first = dig({"+ignore", "TXT", record_name_});
  EXPECT_NE(first.find(" tc"), std::string::npos) << first;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m, std::regex(R"(COOKIE: ([0-9a-f]{48}) \(good\))"))) << first;
  auto second = dig({"+ignore", "+cookie=" + m[1].str(), "TXT", record_name_});
  EXPECT_EQ(second.find(" tc"), std::string::npos) << second;
  EXPECT_NE(second.find("ANSWER: 1,"), std::string::npos) << second;
  EXPECT_NE(second.find("(good)"), std::string::npos) << second;
}

}  // namespace
}  // namespace hoplark::relay
