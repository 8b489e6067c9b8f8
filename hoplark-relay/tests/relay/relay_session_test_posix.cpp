// The whole road through relays: two hoplark-relay processes on loopback, a
// host core whose link keeps one of them and publishes its record there, and
// a phone that knows only the host's id. It pairs and streams through the
// relay, the statistics say path=RELAY, and when the host's relay process is
// killed the host moves to the other one and the phone gets back in.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fmt/format.h>
#include "link/address_record.h"
#include "link/link.h"
#include "service_core/core_link.h"
#include "test_phone.h"

#include "testing/condition.h"
#include "testing/core_fixture.h"
#include "testing/frames.h"
#include "testing/tls_certificate.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using testing::wait_for_condition;

// One hoplark-relay process; killed when dropped.
class RelayProcess {
 public:
  explicit RelayProcess(const testing::TestCertificate& cert) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The relay dies with the test, however the test ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(HOPLARK_RELAY_PROGRAM, HOPLARK_RELAY_PROGRAM, "--cert", cert.cert_file().c_str(), "--key",
            cert.key_file().c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The program says its port on its first line.
    std::FILE* f = fdopen(out[0], "r");
    char line[128] = {};
    if (f && std::fgets(line, sizeof line, f)) {
      unsigned port = 0;
      if (std::sscanf(line, "relay listening on %u", &port) == 1) url = fmt::format("https://localhost:{}/", port);
    }
    if (f) std::fclose(f);
  }
  ~RelayProcess() { kill_now(); }
  void kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string url;

 private:
  pid_t pid_ = -1;
};

asio::awaitable<void> start_core(std::shared_ptr<ServiceCore> core) {
  core->start();
  co_return;
}

std::string secret_of(std::string_view link) {
  auto at = link.find("&s=");
  auto end = link.find('&', at + 3);
  return std::string(link.substr(at + 3, end - at - 3));
}

class RelaySessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(relay_a_.url.empty());
    ASSERT_FALSE(relay_b_.url.empty());
    host_key_.emplace(*random_bytes<32>());
    phone_key_ = *random_bytes<32>();
  }
  void TearDown() override {
    for (auto& p : phones_) block_on(rt_, p->shutdown());
    if (core_) block_on(rt_, core_->stop());
  }

  std::vector<RelayTarget> lookup() {
    std::vector<RelayServer> servers = {{parse_url(relay_a_.url).value(), kRelayQuicPort},
                                        {parse_url(relay_b_.url).value(), kRelayQuicPort}};
    return relay_targets(servers, cert_.cert_file()).value();
  }
  bool record_names(std::size_t relay, const std::string& url) {
    auto r =
        asio::co_spawn(rt_.new_strand(), fetch_address_record(lookup()[relay], ed25519_public_key(host_key_->seed())),
                       asio::use_future)
            .get();
    if (!r || !*r) return false;
    auto rec = read_address_record(**r);
    return rec && rec->relays == std::vector<std::string>{url};
  }
  void start() {
    LinkSettings settings;
    settings.relay_urls = {relay_a_.url, relay_b_.url};
    settings.relay_trust_file = cert_.cert_file();
    auto bind = [](HostKey k, LinkSettings s) -> asio::awaitable<std::optional<Result<Link>>> {
      co_return co_await Link::bind(k, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), 0, s);
    };
    auto bound = block_on(rt_, bind(*host_key_, settings));
    ASSERT_TRUE(bound && *bound);
    link_relay_ = [relays = (**bound).relay_link()] { return relays->current(); };
    CoreConfig config;
    config.name = "Test PC";
    config.stats_every = 200ms;
    core_ = ServiceCore::create(core_link(std::move(**bound)), book_, config,
                                testing::test_engine_factory(engine_options_, engines_), log_.sink());
    core_->set_status_listener([](StatusSnapshot) {});
    block_on(rt_, start_core(core_));
  }
  std::shared_ptr<phone::TestPhone> phone() {
    phone::PhoneOptions options;
    options.key = phone_key_;
    auto p = asio::co_spawn(rt_.new_strand(),
                            phone::TestPhone::connect_by_id(ed25519_public_key(host_key_->seed()), lookup(), options),
                            asio::use_future)
                 .get();
    EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
    if (!p) return nullptr;
    phones_.push_back(*p);
    return *p;
  }
  // Sends the hello and reads until `pictures` pictures came.
  bool stream(const std::shared_ptr<phone::TestPhone>& p, std::string hello, int pictures) {
    auto run = [](std::shared_ptr<phone::TestPhone> p, std::string hello, int n) -> asio::awaitable<bool> {
      if (!co_await p->send_line(hello)) co_return false;
      int seen = 0;
      while (seen < n) {
        auto f = co_await with_timeout(10s, p->read_frame());
        if (!f || !*f || !**f) co_return false;
        if ((**f)->kind == 1) ++seen;
      }
      co_return true;
    };
    return block_on(rt_, run(p, std::move(hello), pictures));
  }

  testing::TestCertificate cert_;
  RelayProcess relay_a_{cert_}, relay_b_{cert_};
  Runtime rt_{3};
  testing::TempDir folder_;
  testing::CoreLog log_;
  std::shared_ptr<PhoneBook> book_ = testing::make_phone_book(folder_.path(), log_.sink());
  std::optional<HostKey> host_key_;
  Ed25519Seed phone_key_{};
  std::shared_ptr<testing::TestEngineOptions> engine_options_ = std::make_shared<testing::TestEngineOptions>();
  std::shared_ptr<testing::TestEngineLog> engines_ = std::make_shared<testing::TestEngineLog>();
  std::shared_ptr<ServiceCore> core_;
  std::function<std::shared_ptr<const Url>()> link_relay_;
  std::vector<std::shared_ptr<phone::TestPhone>> phones_;
};

TEST_F(RelaySessionTest, PairsAndStreamsThroughTheRelayAndFollowsTheHostToTheOther) {
  start();
  ASSERT_TRUE(wait_for_condition([&] { return link_relay_() != nullptr; }, 20s));
  auto first = link_relay_()->text();
  ASSERT_TRUE(wait_for_condition([&] { return record_names(0, first) && record_names(1, first); }, 20s));

  auto offer = core_->start_pairing(std::nullopt);
  ASSERT_TRUE(offer);
  auto link = wire::pairing_link(wire::PairingOffer::make(offer->k, offer->s, offer->n, offer->expires));
  auto p = phone();
  ASSERT_TRUE(p);
  ASSERT_TRUE(stream(p, testing::hello_line(secret_of(link)), 3)) << log_.all();
  EXPECT_TRUE(log_.wait_for("session 1 path=RELAY")) << log_.all();

  // The host's relay process dies: the host moves to the other relay and
  // says so in its record there.
  bool first_is_a = first == relay_a_.url;
  (first_is_a ? relay_a_ : relay_b_).kill_now();
  auto second = first_is_a ? relay_b_.url : relay_a_.url;
  ASSERT_TRUE(wait_for_condition(
      [&] {
        auto now = link_relay_();
        return now && now->text() == second;
      },
      30s));
  ASSERT_TRUE(wait_for_condition([&] { return record_names(first_is_a ? 1 : 0, second); }, 20s));

  // The phone, paired now, comes back through the other relay.
  auto again = phone();
  ASSERT_TRUE(again);
  ASSERT_TRUE(stream(again, testing::hello_line(), 3)) << log_.all();
  EXPECT_TRUE(log_.wait_for("session 2 path=RELAY")) << log_.all();
}

}  // namespace
}  // namespace hoplark::host
