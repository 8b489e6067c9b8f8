// Lookups through the relay's DNS service on loopback with c-ares, next to
// the relay's HTTPS records: the record over UDP and TCP, the newest record
// wins whichever way it came, and forged or oversized answers are refused
// with a line that says why.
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
#include "dns_answers.h"
#include "link/lookup/address_lookup.h"
#include "link/lookup/dns_query.h"
#include "link/relay/relay_client.h"
#include "link_testing/tls_certificate.h"
#include "relay/server.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;

// The DNS service and the relay's HTTPS records on loopback, on a thread of
// their own, for one id.
class DnsServiceTest : public DnsTest {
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
  link::HostKey key_ = link::link_testing::key_of(7);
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
  auto none =
      link::query_txt_blocking(link::dns_record_name(link::link_testing::id_of(link::link_testing::key_of(9)), kZone),
                               settings(false, true).dns_query);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // Over TCP: two questions on one connection, each framed by its length.
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), dns_->port()});
  for (std::uint16_t id : {7, 8}) {
    auto q = dns_question(link::dns_record_name(id_, kZone) + ".", LDNS_RR_TYPE_TXT, false, id);
    asio::write(s, asio::buffer(dns_framed_for_tcp(q)));
    std::array<std::uint8_t, 2> head{};
    asio::read(s, asio::buffer(head));
    std::vector<std::uint8_t> answer(load_be16(head.data()));
    asio::read(s, asio::buffer(answer));
    auto a = read_dns_answer(answer);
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
  auto other = link::link_testing::key_of(8);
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
