#include <gtest/gtest.h>

#include "host_testing/core_fixture.h"
#include "host_testing/frames.h"
#include "service/service.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::TempDir;
using host_testing::CoreLog;
using host_testing::FakeConnection;
using host_testing::FakeLink;
using host_testing::hello_line;

asio::awaitable<Result<link::Link>> bind_loopback(link::HostKey key) {
  std::optional<asio::ip::udp::endpoint> at = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto bound = co_await link::Link::bind(key, at, link::RelayMode{2});
  co_return bound;
}

asio::awaitable<Result<link::Link>> bind_fails(link::HostKey) {
  co_return fail("bind failed");
}

class ServiceRunTest : public ::testing::Test {
 protected:
  CoreRunInputs inputs(link::LinkBinder binder) {
    auto sealer = std::make_shared<host_testing::FakeSealer>();
    return CoreRunInputs{Records(folder.path(), sealer),
                         "C:\\Program Files\\Hoplark\\Hoplark.exe",
                         "Test PC",
                         Records(folder.path(), sealer),
                         std::move(binder),
                         host_testing::test_engine_factory(std::make_shared<host_testing::TestEngineOptions>(),
                                                           std::make_shared<host_testing::TestEngineLog>()),
                         nullptr,
                         log.sink(),
                         std::chrono::seconds(1)};
  }

  Runtime rt{2};
  TempDir folder;
  CoreLog log;
};

TEST_F(ServiceRunTest, StartsWithDefaultSettingsAndAnEmptyStatus) {
  auto host = block_on(rt, run_service_core(inputs(link::LinkBinder(bind_loopback))));
  ASSERT_TRUE(host) << host.error().to_string();
  auto& h = **host;
  EXPECT_EQ(h.settings, Settings{});
  EXPECT_EQ(h.core->run_state().borrow(), kRunTakingPhones);
  auto status = h.status->get();
  EXPECT_FALSE(status.phone);
  EXPECT_FALSE(status.offer);
  EXPECT_EQ(log.count_containing("endpoint id " + short_id(h.core->endpoint_id())), 1);
  EXPECT_EQ(h.core->endpoint_id().size(), 64u);
  // The service's core waits the real limits.
  EXPECT_EQ(h.core->config().name, "Test PC");
  EXPECT_EQ(h.core->config().hello_wait, 10s);
  EXPECT_EQ(h.core->config().session_wait, 3s);
  EXPECT_EQ(h.core->config().stats_every, 5s);
  block_on(rt, h.stop());
}

TEST_F(ServiceRunTest, ABinderThatFailsGivesTheLinkWouldNotBind) {
  auto host = block_on(rt, run_service_core(inputs(link::LinkBinder(bind_fails))));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().to_string(), "the link would not bind: bind failed");
}

TEST_F(ServiceRunTest, AHostKeyThatCannotBeReadIsWaitedFor) {
  // A folder where the host key's record should be cannot be read as one;
  // once it is gone the load makes a key and the core starts.
  std::filesystem::create_directories(folder.path() / "host-key.dpapi" / "inside");
  std::thread fixer([&] {
    // Only once the load has said that it waits.
    if (!log.wait_for("not taking phones until it can be")) return;
    std::error_code ec;
    std::filesystem::remove_all(folder.path() / "host-key.dpapi", ec);
  });
  auto host = block_on(rt, run_service_core(inputs(link::LinkBinder(bind_loopback))));
  fixer.join();
  ASSERT_TRUE(host) << host.error().to_string() << "\n" << log.all();
  EXPECT_EQ(log.count_containing("not taking phones until it can be"), 1);
  EXPECT_TRUE(log.has("the host key and the phone list can be read: taking phones"));
  EXPECT_TRUE(log.has("host key made, id " + short_id((*host)->core->endpoint_id())));
  block_on(rt, (*host)->stop());
}

asio::awaitable<void> run_and_drop(CoreRunInputs in) {
  (void)co_await run_service_core(std::move(in));
}

TEST_F(ServiceRunTest, StoppingTheRuntimeEndsTheWaitForAnUnreadableHostKey) {
  std::filesystem::create_directories(folder.path() / "host-key.dpapi" / "inside");
  auto in = inputs(link::LinkBinder(bind_loopback));
  in.retry_interval = std::chrono::hours(1);
  rt.spawn(run_and_drop(std::move(in)));
  ASSERT_TRUE(log.wait_for("not taking phones until it can be"));
  // The blocking thread sleeps an hour between attempts unless the stop
  // wakes it: a shutdown that had to leave it behind returns false.
  EXPECT_TRUE(rt.shutdown(60s)) << "the start-up load went on waiting after the runtime stopped";
  EXPECT_EQ(log.count_containing("not taking phones until it can be"), 1);
}

// A core on the in-memory link with the service's status listener.
class StatusToWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreConfig config;
    config.name = "Test PC";
    config.session_wait = 300ms;
    core = ServiceCore::create(link, book, config,
                               host_testing::test_engine_factory(std::make_shared<host_testing::TestEngineOptions>(),
                                                                 std::make_shared<host_testing::TestEngineLog>()),
                               log.sink());
    watch = std::make_shared<StatusWatch>(core->status());
    seen->values.push_back(watch->get());
    // Every value the watch ever holds is kept where it is made, to show it
    // never pairs a phone with an offer: a watcher would see only the latest
    // of values put while it waited to be scheduled. The core's status
    // thread may deliver once more after the test, so what it writes to is
    // shared with it.
    core->set_status_listener(
        [seen = seen, watch = watch, to_watch = status_to_watch(core, log.sink(), watch)](StatusSnapshot s) {
          to_watch(std::move(s));
          std::lock_guard lock(seen->mu);
          seen->values.push_back(watch->get());
        });
    block_on(rt, start(core));
  }
  void TearDown() override {
    block_on(rt, core->stop());
    std::lock_guard lock(seen->mu);
    for (const auto& s : seen->values) EXPECT_FALSE(s.phone && s.offer);
  }
  static asio::awaitable<void> start(std::shared_ptr<ServiceCore> c) {
    c->start();
    co_return;
  }
  bool wait_phone() {
    auto rx = watch->subscribe();
    auto until = std::chrono::steady_clock::now() + 10s;
    return rx.wait_for_blocking_until([](const StatusSnapshot& s) { return s.phone.has_value(); }, until).has_value();
  }

  Runtime rt{2};
  TempDir folder;
  CoreLog log;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(std::string(64, 'd'));
  std::shared_ptr<PhoneBook> book = host_testing::make_phone_book(folder.path(), log.sink());
  std::shared_ptr<ServiceCore> core;
  std::shared_ptr<StatusWatch> watch;
  struct Seen {
    std::mutex mu;
    std::vector<StatusSnapshot> values;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST_F(StatusToWatchTest, AKnownPhoneConnectingWithdrawsTheOfferOnce) {
  ASSERT_TRUE(book->add_or_update(Phone{"phone-1", "Known", 1, std::nullopt}));
  ASSERT_TRUE(core->start_pairing(std::nullopt));
  auto conn = std::make_shared<FakeConnection>("phone-1");
  link->connect(conn);
  conn->send(hello_line());
  ASSERT_TRUE(wait_phone());
  // The listener withdrew the code before it put the phone in the watch.
  EXPECT_FALSE(core->status().offer);
  EXPECT_EQ(log.count_containing("control: a phone session started: the pairing code was taken off offer"), 1);
}

TEST_F(StatusToWatchTest, APhoneThatPairsWithTheCodeWithdrawsNothing) {
  auto offer = core->start_pairing(std::nullopt);
  auto conn = std::make_shared<FakeConnection>("phone-2");
  link->connect(conn);
  conn->send(hello_line(offer->s));
  ASSERT_TRUE(wait_phone());
  EXPECT_EQ(log.count_containing("taken off offer"), 0);
}

}  // namespace
}  // namespace hoplark::host
