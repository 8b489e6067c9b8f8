/*
 * Tests ServiceCore through its public calls, using a fake link, a manual clock and a phone book
 * in a temporary folder. The tests cover starting and stopping on a runtime, pairing offers,
 * session registration and ending, and status snapshots. Snapshots arrive on the core's status
 * thread, so Snapshots records them under a mutex and tests wait on its condition variable. settle
 * publishes one more snapshot and waits for it, marking that every earlier one has arrived. The
 * last two tests check free helpers for short ids and wall-clock seconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "host_testing/core_fixture.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::TempDir;
using host_testing::CoreLog;
using host_testing::FakeLink;

// Collects snapshots in delivery order.
struct Snapshots {
  // Guards got, which the listener writes on the status thread while the test reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<StatusSnapshot> got;

  StatusListener listener() {
    return [this](StatusSnapshot s) {
      std::lock_guard lock(mu);
      got.push_back(std::move(s));
      cv.notify_all();
    };
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu);
    // Waits at most 5 s and returns false on timeout, so a missing snapshot fails an assertion
    // instead of hanging.
    return cv.wait_for(lock, 5s, [&] { return got.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

class CoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<ServiceCore> make(ServiceCore::Options options = {}) {
    // Every core shares the fixture's manual clock, so tests move offer expiry with
    // clock->advance.
    options.clock = clock;
    CoreConfig config;
    config.name = "Test PC";
    return ServiceCore::create(link, phones, config,
                               host_testing::test_engine_factory(std::make_shared<host_testing::TestEngineOptions>(),
                                                                 std::make_shared<host_testing::TestEngineLog>()),
                               log.sink(), options);
  }
  // Waits until the status thread has delivered everything published so far:
  // one more publication is the marker.
  void settle(ServiceCore& core, Snapshots& snaps) {
    auto before = snaps.count();
    (void)core.start_pairing(std::nullopt);
    ASSERT_TRUE(snaps.wait_for_count(before + 1));
  }

  TempDir folder;
  CoreLog log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // The link's 64-character key; pairing offers carry it as k.
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(std::string(64, 'b'));
  std::shared_ptr<PhoneBook> phones = host_testing::make_phone_book(folder.path(), log.sink());
  Runtime rt;
};

// Calls start from inside a coroutine so it runs on the runtime; called from any other thread,
// start fails, as a later test shows.
asio::awaitable<void> start_on_runtime(std::shared_ptr<ServiceCore> core) {
  core->start();
  co_return;
}

TEST_F(CoreTest, SecondStartAndStartAfterStopChangeNothing) {
  auto core = make();
  block_on(rt, start_on_runtime(core));
  EXPECT_EQ(core->run_state().borrow(), kRunTakingPhones);
  block_on(rt, start_on_runtime(core));
  EXPECT_EQ(core->run_state().borrow(), kRunTakingPhones);
  block_on(rt, core->stop());
  EXPECT_TRUE(link->closed());
  block_on(rt, start_on_runtime(core));
  EXPECT_EQ(core->run_state().borrow(), kRunTakingPhones);
}

TEST_F(CoreTest, StartOutsideTheRuntimeCannotStartAndStaysSo) {
  auto core = make();
  core->start();  // on the test's own thread
  EXPECT_EQ(core->run_state().borrow(), kRunCouldNotStart);
  EXPECT_TRUE(log.has("the service could not start: it was started outside a runtime"));
  block_on(rt, start_on_runtime(core));
  // The failed state sticks: a later start on the runtime does not recover it.
  EXPECT_EQ(core->run_state().borrow(), kRunCouldNotStart);
  block_on(rt, core->stop());
}

TEST_F(CoreTest, CancellingAnAbsentOrExpiredOfferPublishesNothing) {
  auto core = make();
  Snapshots snaps;
  core->set_status_listener(snaps.listener());
  core->cancel_pairing();  // nothing on offer
  ASSERT_TRUE(core->start_pairing(std::string("S-1-5-21-1-2-3-1001")));
  ASSERT_TRUE(snaps.wait_for_count(1));
  clock->advance(120s);  // expired at exactly its expiry
  core->cancel_pairing();
  settle(*core, snaps);
  // The absent and the expired cancel published nothing: only the two opens.
  EXPECT_EQ(snaps.count(), 2u);
  EXPECT_FALSE(snaps.got[0].phone);
  ASSERT_TRUE(snaps.got[0].offer);
}

TEST_F(CoreTest, TwoPairingCodesGiveTwoSnapshotsAndOnlyTheSecondWorks) {
  auto core = make();
  Snapshots snaps;
  core->set_status_listener(snaps.listener());
  // Each start_pairing replaces the open offer, so only the second secret can be taken.
  auto first = core->start_pairing(std::string("user-a"));
  auto second = core->start_pairing(std::string("user-b"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(snaps.wait_for_count(2));
  EXPECT_EQ(snaps.got[0].offer->s, first->s);
  EXPECT_EQ(snaps.got[1].offer->s, second->s);
  EXPECT_EQ(first->k, std::string(64, 'b'));
  EXPECT_EQ(first->n, "Test PC");
  EXPECT_FALSE(core->take_pairing_offer(first->s).taken);
  auto taken = core->take_pairing_offer(second->s);
  EXPECT_TRUE(taken.taken);
  // The asker given when the offer was opened comes back with the taken offer.
  EXPECT_EQ(taken.asker, "user-b");
  ASSERT_TRUE(snaps.wait_for_count(3));  // the take published, without the offer
  EXPECT_FALSE(snaps.got[2].offer);
}

TEST_F(CoreTest, WrongOrMissingSecretKeepsTheAskerAndPublishesNothing) {
  auto core = make();
  Snapshots snaps;
  core->set_status_listener(snaps.listener());
  auto offer = core->start_pairing(std::string("S-1-5-21-9-9-9-500"));
  ASSERT_TRUE(offer);
  ASSERT_TRUE(snaps.wait_for_count(1));
  // Neither a wrong secret nor a missing one uses up the offer; the right secret still works
  // afterwards.
  EXPECT_FALSE(core->take_pairing_offer(std::string(32, '0')).taken);
  EXPECT_FALSE(core->take_pairing_offer(std::nullopt).taken);
  auto taken = core->take_pairing_offer(offer->s);
  ASSERT_TRUE(taken.taken);
  EXPECT_EQ(taken.asker, "S-1-5-21-9-9-9-500");
  EXPECT_FALSE(core->take_pairing_offer(offer->s).taken);  // once only
  ASSERT_TRUE(snaps.wait_for_count(2));
  settle(*core, snaps);
  EXPECT_EQ(snaps.count(), 3u);  // open, take, marker
}

TEST_F(CoreTest, AnOfferOpenedWithNoAskerIsTakenWithNoAsker) {
  auto core = make();
  auto offer = core->start_pairing(std::nullopt);
  ASSERT_TRUE(offer);
  auto taken = core->take_pairing_offer(offer->s);
  EXPECT_TRUE(taken.taken);
  // An offer opened without an asker is taken without one.
  EXPECT_FALSE(taken.asker);
}

TEST_F(CoreTest, RemovingAPhoneThatIsNotConnectedEndsNoSession) {
  auto core = make();
  // Both phones are stored, but only p2 gets a session.
  ASSERT_TRUE(phones->add_or_update(Phone{"p1", "Phone", 1, std::nullopt}));
  ASSERT_TRUE(phones->add_or_update(Phone{"p2", "Other", 2, std::nullopt}));
  auto reg = core->register_session(Phone{"p2", "Other", 2, std::nullopt});
  ASSERT_TRUE(reg);
  EXPECT_TRUE(core->remove_phone("p1"));
  EXPECT_EQ(reg->session->end_value(), kSessionRunning);
  auto left = phones->find("p1");
  ASSERT_TRUE(left);
  // find succeeds and reports that p1 is no longer stored.
  EXPECT_FALSE(*left);
  // Removing the connected phone ends its session as removed.
  EXPECT_TRUE(core->remove_phone("p2"));
  EXPECT_EQ(reg->session->end_value(), static_cast<std::uint8_t>(wire::EndKind::Removed));
}

TEST_F(CoreTest, DisconnectEndsOnlyTheCurrentSession) {
  auto core = make();
  core->disconnect();  // nothing to end
  auto first = core->register_session(Phone{"p1", "A", 1, std::nullopt});
  auto second = core->register_session(Phone{"p2", "B", 2, std::nullopt});
  ASSERT_TRUE(first && second);
  // A new registration reports the session it replaces; session numbers count from 1.
  EXPECT_EQ(second->previous, first->session);
  EXPECT_EQ(first->session->number(), 1u);
  EXPECT_EQ(second->session->number(), 2u);
  core->disconnect();
  EXPECT_EQ(second->session->end_value(), static_cast<std::uint8_t>(wire::EndKind::Disconnected));
  // disconnect ends only the latest session and leaves the earlier one running.
  EXPECT_EQ(first->session->end_value(), kSessionRunning);
  // The first reason wins.
  EXPECT_FALSE(second->session->end_with(wire::EndKind::Takeover));
  EXPECT_EQ(second->session->end_value(), static_cast<std::uint8_t>(wire::EndKind::Disconnected));
}

TEST_F(CoreTest, WithNoStatusThreadEverythingElseWorks) {
  ServiceCore::Options options;
  options.status_thread = false;
  auto core = make(options);
  // Without the status thread the core logs this once and carries on: the listener is never
  // called, but status() still reflects each change.
  EXPECT_EQ(log.count_containing("status reports are off: no thread for them ("), 1);
  bool called = false;
  core->set_status_listener([&called](StatusSnapshot) { called = true; });
  auto offer = core->start_pairing(std::nullopt);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(core->status().offer);
  auto reg = core->register_session(Phone{"p1", "A", 1, std::nullopt});
  ASSERT_TRUE(reg);
  EXPECT_EQ(core->status().phone->id, "p1");
  EXPECT_TRUE(core->take_pairing_offer(offer->s).taken);
  core->unregister_session(reg->session->number());
  EXPECT_FALSE(core->status().phone);
  block_on(rt, start_on_runtime(core));
  EXPECT_EQ(core->run_state().borrow(), kRunTakingPhones);
  block_on(rt, core->stop());
  EXPECT_FALSE(called);
}

TEST_F(CoreTest, SnapshotsArriveInOrderAndAListenerMayCallTheCore) {
  auto core = make();
  std::mutex mu;
  std::condition_variable delivered;
  std::vector<std::string> secrets;
  // A weak pointer, so the listener held by the core does not own the core in turn.
  std::weak_ptr<ServiceCore> weak = core;
  core->set_status_listener([&](StatusSnapshot s) {
    // Calling back into the core from the listener must not deadlock.
    if (auto c = weak.lock()) (void)c->status();
    std::lock_guard lock(mu);
    secrets.push_back(s.offer ? s.offer->s : std::string("none"));
    delivered.notify_all();
  });
  std::vector<std::string> opened;
  std::vector<std::thread> threads;
  std::mutex opened_mu;
  // Four threads open 50 offers each; the snapshots must carry their secrets in opening order.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Publication order is the order of the core's lock, which the
        // recorded order must follow: record under a lock of our own taken
        // around the call.
        std::lock_guard lock(opened_mu);
        auto offer = core->start_pairing(std::nullopt);
        opened.push_back(offer->s);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::unique_lock lock(mu);
  // Waits up to 10 s for one snapshot per opened offer.
  ASSERT_TRUE(delivered.wait_for(lock, 10s, [&] { return secrets.size() >= opened.size(); }));
  EXPECT_EQ(secrets, opened);
}

TEST_F(CoreTest, StopEndsTheCurrentSessionAndWaitsForItsFinish) {
  auto core = make();
  auto reg = core->register_session(Phone{"p1", "A", 1, std::nullopt});
  ASSERT_TRUE(reg);
  auto session = reg->session;
  // Play the handler's part: when the session ends, retire it.
  std::thread handler([&] {
    auto end = session->end();
    // Blocks until the session's end value leaves kSessionRunning, which stop sets.
    end.wait_for_blocking([](std::uint8_t v) { return v != kSessionRunning; });
    core->unregister_session(session->number());
    session->set_finished();
  });
  // stop ends the session as disconnected and returns only after the handler has unregistered it
  // and marked it finished.
  block_on(rt, core->stop());
  handler.join();
  EXPECT_EQ(session->end_value(), static_cast<std::uint8_t>(wire::EndKind::Disconnected));
  EXPECT_TRUE(link->closed());
  // A stopping core refuses new sessions.
  EXPECT_FALSE(core->register_session(Phone{"p2", "B", 2, std::nullopt}));  // stopping
}

TEST(CoreHelpersTest, ShortIdCountsCharactersNotBytes) {
  struct Case {
    std::string in, out;
  };
  std::string twelve_two_byte;
  // Twelve characters of two bytes each.
  for (int i = 0; i < 12; ++i) twelve_two_byte += "\xc3\xa9";
  // short_id keeps the first 10 characters: a 16-character id is cut to 10, and twelve two-byte
  // characters keep 20 bytes, so no character is split.
  for (const auto& c : {Case{"", ""}, Case{"0123456789", "0123456789"}, Case{"0123456789abcdef", "0123456789"},
                        Case{twelve_two_byte, twelve_two_byte.substr(0, 20)}}) {
    EXPECT_EQ(short_id(c.in), c.out) << c.in;
  }
}

TEST(CoreHelpersTest, UnixNowBefore1970IsZero) {
  // A wall time before the epoch gives 0 rather than wrapping to a huge unsigned count.
  ManualClock clock(WallTime(-5'000'000'000));
  EXPECT_EQ(unix_now(clock), 0u);
  // Partial seconds are dropped: the 999 ms does not round up.
  clock.set_wall(std::chrono::seconds(1'700'000'000) + 999ms);
  EXPECT_EQ(unix_now(clock), 1'700'000'000u);
}

}  // namespace
}  // namespace hoplark::host
