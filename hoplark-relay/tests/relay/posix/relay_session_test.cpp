// The whole road through relays, with the programs themselves: two
// hoplark-relay processes on loopback, the Linux hoplark pointed at them,
// which keeps one and publishes its record on both, and hoplark-phone, which
// knows only the host's id. It pairs and streams through the relay, the
// statistics say path=RELAY, and when the host's relay process is killed the
// host moves to the other one and the phone gets back in.
#include <gtest/gtest.h>

#include <csignal>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/bytes.h"
#include "base/runtime.h"
#include "base_testing/build_paths.h"
#include "base_testing/condition.h"
#include "base_testing/posix/child_process.h"
#include "base_testing/posix/host_program.h"
#include "base_testing/temp_dir.h"
#include "link/address/address_record.h"
#include "link/link.h"
#include "link_testing/tls_certificate.h"

namespace hoplark::relay {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::ChildProcess;
using hoplark::base_testing::wait_for_condition;

constexpr auto kLimit = 60s;
// The test phone's one DNS try, in milliseconds: as long as the test waits for the phone.
constexpr const char* kLookupLimit = "60000";

// One hoplark-relay process on a free loopback port; killed when dropped.
// Two of them cannot share a discovery port: theirs is off. Each is the DNS
// authority for a zone of its own, on a free port too.
struct RelayProgram {
  RelayProgram(const hoplark::link::link_testing::TestCertificate& cert, std::string zone_name)
      : zone(std::move(zone_name)),
        process({hoplark::base_testing::from_own_folder(HOPLARK_RELAY_PROGRAM), "--cert", cert.cert_file(), "--key",
                 cert.key_file(), "--listen", "127.0.0.1:0", "--discovery-port", "0", "--dns-zone", zone, "--dns-name",
                 "relay.test", "--dns-port", "0"}) {
    if (auto port = process.wait_for(R"(relay listening on (\d+))", kLimit)) url = "https://localhost:" + *port + "/";
    if (auto port = process.wait_for(R"(dns answering for \S+ on (\d+))", kLimit)) dns = "127.0.0.1:" + *port;
  }
  std::string zone;
  ChildProcess process;
  std::string url;
  std::string dns;
};

class RelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay_a_.url.empty()) << relay_a_.process.output();
    ASSERT_FALSE(relay_b_.url.empty()) << relay_b_.process.output();
    host_.emplace(
        std::vector<std::string>{hoplark::base_testing::from_own_folder(HOPLARK_BIN)},
        home_.env({{"HOPLARK_RELAYS", relay_a_.url + "," + relay_b_.url}, {"HOPLARK_RELAY_TRUST", cert_.cert_file()}}));
    auto id = host_->wait_for(R"(endpoint id ([0-9a-f]{64}))", kLimit);
    ASSERT_TRUE(id) << host_->output();
    id_text_ = *id;
    auto bytes = parse_hex(id_text_);
    std::copy(bytes->begin(), bytes->end(), id_.begin());
    auto link = host_->wait_for(R"(pairing link (hoplark://\S+))", kLimit);
    ASSERT_TRUE(link) << host_->output();
    link_ = *link;
  }
  void TearDown() override {
    if (host_) {
      host_->signal(SIGINT);
      EXPECT_EQ(host_->wait_exit(kLimit), 0) << host_->output();
    }
  }

  // The relay that relay `at`'s record for the host names, if it holds one.
  std::optional<std::string> named_on(std::size_t at) {
    std::vector<link::RelayServer> servers = {{link::parse_url(relay_a_.url).value(), link::kProductRelayQuicPort},
                                              {link::parse_url(relay_b_.url).value(), link::kProductRelayQuicPort}};
    auto targets = link::relay_targets(servers, cert_.cert_file()).value();
    auto r = asio::co_spawn(rt_.new_strand(), link::fetch_address_record(targets[at], id_), asio::use_future).get();
    if (!r || !*r) return std::nullopt;
    auto rec = link::read_address_record(**r);
    if (!rec || rec->relays.size() != 1) return std::nullopt;
    return rec->relays[0];
  }

  // The phone program through the relays, knowing only what `first` says.
  std::vector<std::string> phone_args(std::vector<std::string> first) {
    // The phone stays on the relay: the relay's own path is what is shown.
    return base_testing::command_line(
        hoplark::base_testing::from_own_folder(HOPLARK_PHONE_BIN),
        {first,
         {"--relay", relay_a_.url, "--relay", relay_b_.url, "--relay-trust", cert_.cert_file(), "--key", kPhoneKey,
          "--width", "640", "--decode", "--seconds", "7", "--relay-only"}});
  }

  std::string log_text() const { return home_.log_text(); }

  static constexpr const char* kPhoneKey = "0101010101010101010101010101010101010101010101010101010101010101";
  hoplark::link::link_testing::TestCertificate cert_;
  RelayProgram relay_a_{cert_, "ids.relay-a.test."}, relay_b_{cert_, "ids.relay-b.test."};
  hoplark::base_testing::TempDir dir_;
  base_testing::HostHome home_{dir_.path()};
  Runtime rt_{1};
  std::optional<ChildProcess> host_;
  std::string id_text_;
  link::EndpointId id_{};
  std::string link_;
};

TEST_F(RelaySessionTest, PairsAndStreamsThroughTheRelayAndFollowsTheHostToTheOther) {
  // Both relays hold the host's record, naming the relay it keeps.
  std::string first;
  ASSERT_TRUE(wait_for_condition(
      [&] {
        auto a = named_on(0), b = named_on(1);
        if (!a || a != b) return false;
        first = *a;
        return true;
      },
      kLimit))
      << host_->output();
  ASSERT_TRUE(first == relay_a_.url || first == relay_b_.url) << first;

  ChildProcess paired(phone_args({"--pair", link_}));
  EXPECT_EQ(paired.wait_exit(kLimit), 0) << paired.output();
  EXPECT_TRUE(paired.wait_for(R"(decoded [1-9]\d* pictures of 640x)", 1s)) << paired.output();
  ASSERT_TRUE(wait_for_condition([&] { return log_text().find("session 1 path=RELAY") != std::string::npos; }, kLimit))
      << log_text();

  // The host's relay process dies: the host moves to the other relay and
  // says so in its record there.
  bool first_is_a = first == relay_a_.url;
  auto second = first_is_a ? relay_b_.url : relay_a_.url;
  (first_is_a ? relay_a_ : relay_b_).process.signal(SIGKILL);
  ASSERT_TRUE(wait_for_condition([&] { return named_on(first_is_a ? 1 : 0) == second; }, kLimit)) << log_text();

  // The phone, paired now, comes back by id through the other relay.
  ChildProcess again(phone_args({"--host", id_text_, "--hello"}));
  EXPECT_EQ(again.wait_exit(kLimit), 0) << again.output();
  EXPECT_TRUE(again.wait_for(R"(decoded [1-9]\d* pictures of 640x)", 1s)) << again.output();
  EXPECT_TRUE(wait_for_condition([&] { return log_text().find("session 2 path=RELAY") != std::string::npos; }, kLimit))
      << log_text();
}

TEST_F(RelaySessionTest, APhoneFindsTheHostThroughDnsAloneAndStreams) {
  ASSERT_FALSE(relay_b_.dns.empty()) << relay_b_.process.output();
  ASSERT_TRUE(wait_for_condition([&] { return named_on(1).has_value(); }, kLimit)) << host_->output();
  // HTTPS lookup off: the record can only come from relay b's DNS answers.
  // However late a loaded machine lets the relay answer, the lookup waits.
  auto args = phone_args({"--pair", link_, "--dns-only", "--dns-zone", relay_b_.zone, "--dns-server", relay_b_.dns,
                          "--dns-timeout", kLookupLimit, "--dns-tries", "1"});
  ChildProcess phone(args);
  EXPECT_EQ(phone.wait_exit(kLimit), 0) << phone.output();
  EXPECT_TRUE(phone.wait_for(R"(decoded [1-9]\d* pictures of 640x)", 1s)) << phone.output();
  EXPECT_TRUE(wait_for_condition([&] { return log_text().find("session 1 path=RELAY") != std::string::npos; }, kLimit))
      << log_text();

  // Without DNS answers to go by, the same phone finds nothing.
  auto elsewhere = phone_args({"--host", id_text_, "--hello", "--dns-only", "--dns-zone", "ids.nowhere.test.",
                               "--dns-server", relay_b_.dns, "--dns-timeout", kLookupLimit, "--dns-tries", "1"});
  ChildProcess lost(elsewhere);
  EXPECT_NE(lost.wait_exit(kLimit), 0) << lost.output();
  EXPECT_TRUE(lost.wait_for(R"(connect: no valid address record for the host was found)", 1s)) << lost.output();
}

}  // namespace
}  // namespace hoplark::relay
