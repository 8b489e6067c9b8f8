// Real NATs built from network namespaces and nftables (nat_net.sh): two
// hoplark-relay processes in an "internet" namespace, the Linux hoplark
// behind one router and hoplark-phone behind another. A phone that pairs
// through the relay moves to a direct path where the routers let it and
// stays relayed, still streaming, where they do not; the host's statistics
// line says which. Skips where namespaces or nftables cannot be used.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>

#include "testing/posix/child_process.h"
#include "testing/condition.h"
#include "testing/temp_dir.h"
#include "testing/tls_certificate.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using hoplark::testing::ChildProcess;
using hoplark::testing::wait_for_condition;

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
  std::vector<std::string> argv{program("bash"), HOPLARK_NAT_SCRIPT};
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
  std::string error;

 private:
  std::string prefix_;
};

class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildProcess check({program("bash"), HOPLARK_NAT_SCRIPT, "check"});
    if (check.wait_exit(30s) != 0) GTEST_SKIP() << "real-NAT tests skipped: " << check.output();
  }

  // The relays, the host and a phone that pairs and streams for `seconds`;
  // the host's log once the phone is done.
  std::string pair_and_stream(const std::string& prefix, const std::string& phone_router,
                              const std::string& host_router, int seconds) {
    NatNetwork net(prefix, phone_router, host_router);
    EXPECT_EQ(net.error, "");
    if (!net.error.empty()) return {};
    bool v6 = phone_router == "v6";
    std::vector<std::unique_ptr<ChildProcess>> relays;
    for (auto at : v6 ? std::vector<std::string>{"[2001:db8:ff::1]:443", "[2001:db8:ff::2]:443"}
                      : std::vector<std::string>{"198.18.0.1:443", "198.18.0.2:443"}) {
      relays.push_back(std::make_unique<ChildProcess>(net.in(
          "inet", {HOPLARK_RELAY_PROGRAM, "--cert", cert_.cert_file(), "--key", cert_.key_file(), "--listen", at})));
      EXPECT_TRUE(relays.back()->wait_for(R"(relay listening on (\d+))", kLimit)) << relays.back()->output();
    }
    ChildProcess host(net.in("host", {HOPLARK_BIN}),
                      {{"LOCALAPPDATA", (dir_.path() / "data").string()},
                       {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                       {"HOPLARK_RELAYS", "https://relay-us.test/,https://relay-eu.test/"},
                       {"HOPLARK_RELAY_TRUST", cert_.cert_file()}});
    auto link = host.wait_for(R"(pairing link (hoplark://\S+))", kLimit);
    EXPECT_TRUE(link) << host.output();
    if (!link) return {};
    ChildProcess phone(
        net.in("phone", {HOPLARK_PHONE_BIN, "--pair", *link, "--relay", "https://relay-us.test/", "--relay",
                         "https://relay-eu.test/", "--relay-trust", cert_.cert_file(), "--width", "640", "--decode",
                         "--seconds", std::to_string(seconds), "--bind", v6 ? "[::]:0" : "0.0.0.0:0"}));
    EXPECT_EQ(phone.wait_exit(kLimit + std::chrono::seconds(seconds)), 0) << phone.output();
    EXPECT_TRUE(phone.wait_for(R"(decoded [1-9]\d* pictures of 640x)", 1s)) << phone.output();
    host.signal(SIGINT);
    EXPECT_EQ(host.wait_exit(kLimit), 0) << host.output();
    return log_text();
  }

  std::string log_text() const {
    std::ifstream in(dir_.path() / "data" / "Hoplark" / "hoplark.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  hoplark::link::testing::TestCertificate cert_{{"relay-us.test", "relay-eu.test"}};
  hoplark::testing::TempDir dir_;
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

}  // namespace
}  // namespace hoplark::host
