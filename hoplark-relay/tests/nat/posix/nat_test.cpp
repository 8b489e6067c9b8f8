// Real NATs built from network namespaces and nftables (nat_net.sh): two
// hoplark-relay processes in an "internet" namespace, the Linux hoplark
// behind one router and hoplark-phone behind another. A phone that pairs
// through the relay moves to a direct path where the routers let it and
// stays relayed, still streaming, where they do not; the host's statistics
// line says which. With miniupnpd on the host's router (PCP, NAT-PMP and
// UPnP IGD), a host behind a router that maps each destination to a port of
// its own maps its port and goes direct, and the mapping is gone once the
// host quits. Skips where namespaces or nftables cannot be used.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>

#include "base_testing/build_paths.h"
#include "base_testing/condition.h"
#include "base_testing/posix/child_process.h"
#include "base_testing/posix/host_program.h"
#include "base_testing/temp_dir.h"
#include "link_testing/tls_certificate.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::ChildProcess;
using hoplark::base_testing::wait_for_condition;

constexpr auto kLimit = 30s;

// A system program by its name: the child process takes a path.
std::string program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    auto path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

std::string run_script(const std::vector<std::string>& args) {
  std::vector<std::string> argv{program("bash"), hoplark::base_testing::from_own_folder(HOPLARK_NAT_SCRIPT)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess script(argv);
  auto code = script.wait_exit(60s);
  return code == 0 ? std::string() : "failed: " + script.output();
}

// One network built for one test and removed after it, even when it fails.
class NatNetwork {
 public:
  // The process id keeps two test runs on one machine (two checkouts) out
  // of each other's namespaces.
  NatNetwork(const std::string& prefix, const std::string& phone_router, const std::string& host_router)
      : prefix_(prefix + std::to_string(getpid())) {
    run_script({"down", prefix_});
    error = run_script({"up", prefix_, phone_router, host_router});
  }
  ~NatNetwork() { run_script({"down", prefix_}); }
  NatNetwork(const NatNetwork&) = delete;
  NatNetwork& operator=(const NatNetwork&) = delete;
  std::vector<std::string> in(const std::string& machine, std::vector<std::string> argv) const {
    std::vector<std::string> out{program("ip"), "netns", "exec", prefix_ + "-" + machine};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  const std::string& prefix() const { return prefix_; }
  std::string error;

 private:
  std::string prefix_;
};

class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildProcess check({program("bash"), hoplark::base_testing::from_own_folder(HOPLARK_NAT_SCRIPT), "check"});
    if (check.wait_exit(30s) != 0) GTEST_SKIP() << "real-NAT tests skipped: " << check.output();
  }

  // The port-mapping service on the host's router, and what the host asks.
  struct Mapping {
    bool service = false;
    bool pcp_pmp = true;  // the service's PCP and NAT-PMP (one switch)
    bool upnp = true;
    std::string host_asks;  // HOPLARK_PORT_MAPPING; empty leaves it unset
  };
  struct Outcome {
    std::string log;
    std::string rules_while_running;  // the host router's mapping rules
    std::string rules_after_quit;
  };

  std::string mapping_rules(const NatNetwork& net) {
    ChildProcess list(net.in("hrouter", {program("nft"), "list", "table", "inet", "miniupnpd"}));
    list.wait_exit(10s);
    return list.output();
  }

  std::unique_ptr<ChildProcess> start_mapping_service(const NatNetwork& net, const Mapping& m) {
    EXPECT_EQ(run_script({"mapper", net.prefix()}), "");
    auto conf = dir_.path() / "miniupnpd.conf";
    std::ofstream out(conf);
    out << "ext_ifname=wan\nlistening_ip=lan\nport=0\nsecure_mode=yes\n"
        << "enable_natpmp=" << (m.pcp_pmp ? "yes" : "no") << "\nenable_upnp=" << (m.upnp ? "yes" : "no") << "\n"
        << "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\nupnp_forward_chain=miniupnpd\n"
        << "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
        << "uuid=9b1c5a52-3e0f-4d6a-8a43-6f1d2c7e5b10\n"
        << "allow 1024-65535 192.168.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    out.close();
    auto service = std::make_unique<ChildProcess>(net.in(
        "hrouter", {program("miniupnpd"), "-d", "-f", conf.string(), "-P", (dir_.path() / "miniupnpd.pid").string()}));
    EXPECT_TRUE(service->wait_for(m.pcp_pmp ? "Listening for NAT-PMP/PCP" : "HTTP listening", kLimit))
        << service->output();
    return service;
  }

  // The relays, the host and a phone that pairs and streams for `seconds`;
  // the host's log once the phone is done.
  std::string pair_and_stream(const std::string& prefix, const std::string& phone_router,
                              const std::string& host_router, int seconds) {
    return pair_and_stream(prefix, phone_router, host_router, seconds, Mapping{.host_asks = "off"}).log;
  }

  Outcome pair_and_stream(const std::string& prefix, const std::string& phone_router, const std::string& host_router,
                          int seconds, const Mapping& mapping) {
    NatNetwork net(prefix, phone_router, host_router);
    EXPECT_EQ(net.error, "");
    if (!net.error.empty()) return {};
    std::unique_ptr<ChildProcess> service;
    if (mapping.service) service = start_mapping_service(net, mapping);
    bool v6 = phone_router == "v6";
    std::vector<std::unique_ptr<ChildProcess>> relays;
    for (auto at : v6 ? std::vector<std::string>{"[2001:db8:ff::1]:443", "[2001:db8:ff::2]:443"}
                      : std::vector<std::string>{"198.18.0.1:443", "198.18.0.2:443"}) {
      relays.push_back(std::make_unique<ChildProcess>(
          net.in("inet", {hoplark::base_testing::from_own_folder(HOPLARK_RELAY_PROGRAM), "--cert", cert_.cert_file(),
                          "--key", cert_.key_file(), "--listen", at})));
      EXPECT_TRUE(relays.back()->wait_for(R"(relay listening on (\d+))", kLimit)) << relays.back()->output();
    }
    // A home of its own per run: a table's rows each pair anew.
    const base_testing::HostHome home{dir_.path() / prefix};
    auto env = home.env({{"HOPLARK_RELAYS", "https://relay-us.test/,https://relay-eu.test/"},
                         {"HOPLARK_RELAY_TRUST", cert_.cert_file()}});
    if (!mapping.host_asks.empty()) env["HOPLARK_PORT_MAPPING"] = mapping.host_asks;
    ChildProcess host(net.in("host", {hoplark::base_testing::from_own_folder(HOPLARK_BIN)}), env);
    auto link = host.wait_for(R"(pairing link (hoplark://\S+))", kLimit);
    EXPECT_TRUE(link) << host.output();
    if (!link) return {};
    ChildProcess phone(net.in("phone", {hoplark::base_testing::from_own_folder(HOPLARK_PHONE_BIN), "--pair", *link,
                                        "--relay", "https://relay-us.test/", "--relay", "https://relay-eu.test/",
                                        "--relay-trust", cert_.cert_file(), "--width", "640", "--decode", "--seconds",
                                        std::to_string(seconds), "--bind", v6 ? "[::]:0" : "0.0.0.0:0"}));
    EXPECT_EQ(phone.wait_exit(kLimit + std::chrono::seconds(seconds)), 0) << phone.output();
    EXPECT_TRUE(phone.wait_for(R"(decoded [1-9]\d* pictures of 640x)", 1s)) << phone.output();
    Outcome outcome;
    if (service) outcome.rules_while_running = mapping_rules(net);
    host.signal(SIGINT);
    EXPECT_EQ(host.wait_exit(kLimit), 0) << host.output();
    if (service) outcome.rules_after_quit = mapping_rules(net);
    outcome.log = home.log_text();
    return outcome;
  }

  hoplark::link::link_testing::TestCertificate cert_{{"relay-us.test", "relay-eu.test"}};
  hoplark::base_testing::TempDir dir_;
};

TEST_F(NatTest, HomeByHomeGoesDirect) {
  auto log = pair_and_stream("hlkn-hh", "home", "home", 6);
  EXPECT_NE(log.find("session 1 path=DIRECT"), std::string::npos) << log;
}

TEST_F(NatTest, FullConePhoneBySymmetricHostGoesDirect) {
  auto log = pair_and_stream("hlkn-fs", "fullcone", "symmetric", 6);
  EXPECT_NE(log.find("session 1 path=DIRECT"), std::string::npos) << log;
}

TEST_F(NatTest, SymmetricPhoneByHomeHostStaysRelayedAndStreams) {
  auto log = pair_and_stream("hlkn-sh", "symmetric", "home", 6);
  EXPECT_NE(log.find("session 1 path=RELAY"), std::string::npos) << log;
  EXPECT_EQ(log.find("path=DIRECT"), std::string::npos) << log;
}

TEST_F(NatTest, IPv6GoesDirect) {
  auto log = pair_and_stream("hlkn-v6", "v6", "v6", 6);
  EXPECT_NE(log.find("session 1 path=DIRECT"), std::string::npos) << log;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(NatTest, PerDestinationRoutersWithoutAMappingServiceStayRelayedAndSaySoOnce) {
  auto out = pair_and_stream("hlkn-ss", "symmetric", "symmetric", 6, Mapping{});
  EXPECT_NE(out.log.find("session 1 path=RELAY"), std::string::npos) << out.log;
  EXPECT_EQ(out.log.find("path=DIRECT"), std::string::npos) << out.log;
  // Asked beside the start, never before it: the endpoint was up first.
  auto failed = out.log.find("port mapping: no port mapping on this network");
  ASSERT_NE(failed, std::string::npos) << out.log;
  EXPECT_LT(out.log.find("endpoint id"), failed) << out.log;
  EXPECT_EQ(count(out.log, "no port mapping on this network"), 1u) << out.log;
}

TEST_F(NatTest, PerDestinationRoutersGoDirectWithAMappingByEachProtocol) {
  struct Case {
    const char* prefix;
    const char* host_asks;
    bool pcp_pmp, upnp;
    const char* granted_by;
  };
  const Case cases[] = {
      {"hlkn-ma", "", true, true, "PCP"},
      {"hlkn-mp", "pcp", true, false, "PCP"},
      {"hlkn-mn", "natpmp", true, false, "NAT-PMP"},
      {"hlkn-mu", "upnp", false, true, "UPnP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto out =
        pair_and_stream(c.prefix, "symmetric", "symmetric", 6,
                        Mapping{.service = true, .pcp_pmp = c.pcp_pmp, .upnp = c.upnp, .host_asks = c.host_asks});
    EXPECT_NE(out.log.find("port mapping: the gateway maps port 11.0.2.2:"), std::string::npos) << out.log;
    EXPECT_NE(out.log.find(fmt::format("with {} (for", c.granted_by)), std::string::npos) << out.log;
    EXPECT_NE(out.log.find("session 1 path=DIRECT"), std::string::npos) << out.log;
    // The router held the mapping while the host ran, and not after it quit.
    EXPECT_NE(out.rules_while_running.find("dnat"), std::string::npos) << out.rules_while_running;
    EXPECT_EQ(out.rules_after_quit.find("dnat"), std::string::npos) << out.rules_after_quit;
    EXPECT_EQ(out.log.find("deleting the port mapping"), std::string::npos) << out.log;
  }
}

}  // namespace
}  // namespace hoplark::host
