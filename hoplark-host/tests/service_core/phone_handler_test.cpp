/*
 * Drives a ServiceCore over an in-memory FakeLink, playing the phone's side through FakeConnection
 * objects and checking four things: what the core writes back, why each connection closes, which
 * log lines appear and what the test engines record. Each test first sets up the phone book and
 * engine options. It then calls start(), which creates and starts the core on its own runtime,
 * while connect(), wait_closed() and wait_for() work from the test thread. TearDown stops the core
 * and then checks that no recorded secret reached the log, so open_offer() and the password test
 * push their secrets into that shared list.
 */
#include <gtest/gtest.h>

#include "testing/core_fixture.h"
#include "testing/frames.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FakeLink;
using testing::CoreLog;
using testing::TempDir;
using testing::event_kinds;
using testing::hello_line;
using testing::read_frames;

// Two 64-character phone ids whose first ten characters differ, which is the part the expected log
// lines show, as in "hello from a0a1a2a3a4".
const std::string kPhoneA = "a0a1a2a3a4a5a6a7a8a9" + std::string(44, 'a');
const std::string kPhoneB = "b0b1b2b3b4b5b6b7b8b9" + std::string(44, 'b');

// A core on the in-memory link with test engines and short limits.
class HandlerTest : public ::testing::Test {
 protected:
  // Fresh option and log objects for each test; the engine factory made in start() holds these
  // same shared objects, so tests set fields such as never_let_go or fail_start before calling
  // start().
  void SetUp() override {
    engine_options = std::make_shared<testing::TestEngineOptions>();
    engines = std::make_shared<testing::TestEngineLog>();
  }
  // Stops the core only if a test started it and did not reset it; the secret check runs
  // afterwards so that lines logged while stopping are covered too.
  void TearDown() override {
    if (core) block_on(rt, core->stop());
    // No log line may hold a pairing secret or an unlock password.
    for (const auto& secret : secrets) EXPECT_EQ(log.count_containing(secret), 0) << secret;
  }

  // hello_wait bounds how long a new connection may take to send its hello, and session_wait
  // bounds how long a new session waits for the previous engine to let go of the screen; the
  // never-let-go test expects its 300 ms to appear in the log. stats_every is short so that
  // statistics lines appear within a test's polling window.
  void start(std::chrono::milliseconds hello_wait = 2s, std::chrono::milliseconds session_wait = 500ms) {
    CoreConfig config;
    config.name = "Test PC";
    config.hello_wait = hello_wait;
    config.session_wait = session_wait;
    config.stats_every = 100ms;
    core = ServiceCore::create(link, phones, config, testing::test_engine_factory(engine_options, engines),
                               log.sink());
    core->set_status_listener([](StatusSnapshot) {});
    // ServiceCore::start runs inside a coroutine on rt, and block_on waits for it to return before
    // the test goes on.
    block_on(rt, start_core(core));
  }
  static asio::awaitable<void> start_core(std::shared_ptr<ServiceCore> c) {
    c->start();
    co_return;
  }

  // Each call makes a new connection with the given phone id and hands it to the link; the
  // returned pointer is the phone's end, used to send bytes and read what the core wrote.
  std::shared_ptr<FakeConnection> connect(const std::string& id) {
    auto conn = std::make_shared<FakeConnection>(id);
    link->connect(conn);
    return conn;
  }
  // Blocks until the connection has a close reason or the limit passes, and returns "<still open>"
  // on timeout so that a hang shows up as a mismatched reason.
  std::string wait_closed(FakeConnection& conn, std::chrono::seconds limit = 10s) {
    auto closed = conn.closed();
    auto r = closed.wait_for_blocking_until([](const std::optional<std::string>& v) { return v.has_value(); },
                                            std::chrono::steady_clock::now() + limit);
    return r && *r ? **r : std::string("<still open>");
  }
  // Polls every 5 ms, then checks once more after the deadline so that a condition which became
  // true right at the limit still counts.
  bool wait_for(std::function<bool()> pred, std::chrono::seconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
  // Reads the engine log under engines->mu because the engines write to it from the core's side
  // while the test polls.
  bool engines_started(std::size_t n) {
    return wait_for([&] {
      std::lock_guard lock(engines->mu);
      return engines->started.size() >= n;
    });
  }
  // Stores the phone as already paired under the name "Known"; KnownPhoneKeepsItsStoredName relies
  // on that name surviving a hello that offers another one.
  void pair(const std::string& id) { ASSERT_TRUE(phones->add_or_update(Phone{id, "Known", 7, std::nullopt})); }
  // Opens a pairing offer, tied to an asker if one is given, and records its secret so that
  // TearDown can check the secret never reached the log.
  std::string open_offer(std::optional<std::string> asker = std::nullopt) {
    auto offer = core->start_pairing(std::move(asker));
    secrets.push_back(offer->s);
    return offer->s;
  }

  Runtime rt{2};
  TempDir folder;
  CoreLog log;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(std::string(64, 'c'));
  // The phone book lives in the per-test temporary folder; one test breaks it by making a
  // directory where its record goes, and another replaces it with a FakeSealer-backed book before
  // start().
  std::shared_ptr<PhoneBook> phones = testing::make_phone_book(folder.path(), log.sink());
  std::shared_ptr<testing::TestEngineOptions> engine_options;
  std::shared_ptr<testing::TestEngineLog> engines;
  std::shared_ptr<ServiceCore> core;
  std::vector<std::string> secrets;
};

TEST_F(HandlerTest, RefusalsAndTheirWords) {
  start();
  struct Case {
    std::string id;
    std::string line;
    std::string reason;
    std::vector<std::string> events;
    std::string need;
    std::string log_line;
  };
  const std::string unknown = "c0c1c2c3c4c5c6c7c8c9" + std::string(44, 'c');
  // Each case sends one line from an unpaired id. For version 0 the bye's need is "phone" and for
  // version 2 it is "mac". A blank line, a non-JSON line and a 65,537-byte line are not hellos:
  // they get no event, only a "no hello" close.
  std::vector<Case> cases = {
      {unknown, hello_line(), "unpaired", {"bye"}, "", "hello from c0c1c2c3c4: refused unpaired"},
      {unknown, hello_line(std::string(32, 'f')), "badsecret", {"bye"}, "", "hello from c0c1c2c3c4: refused badsecret"},
      {unknown, hello_line(std::nullopt, 0), "version", {"bye"}, "phone", "hello from c0c1c2c3c4: refused version"},
      {unknown, hello_line(std::nullopt, 2), "version", {"bye"}, "mac", "hello from c0c1c2c3c4: refused version"},
      {unknown, "\n", "no hello", {}, "", "no hello from c0c1c2c3c4"},
      {unknown, "not json\n", "no hello", {}, "", "no hello from c0c1c2c3c4"},
      {unknown, std::string(65'537, 'x') + "\n", "no hello", {}, "", "no hello from c0c1c2c3c4"},
  };
  // All cases share one core in turn, so each refusal must leave it ready for the next connection.
  for (const auto& c : cases) {
    auto conn = connect(c.id);
    conn->send(c.line);
    EXPECT_EQ(wait_closed(*conn), c.reason) << c.line.substr(0, 60);
    EXPECT_EQ(event_kinds(conn->written()), c.events) << c.line.substr(0, 60);
    // Only version refusals have a frame to inspect: exactly one bye, with reason "version".
    if (!c.need.empty()) {
      auto frames = read_frames(conn->written());
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].event["need"], c.need);
      EXPECT_EQ(frames[0].event["reason"], "version");
    }
    EXPECT_TRUE(log.has(c.log_line)) << c.log_line << "\n" << log.all();
  }
  // No refusal may start an engine.
  EXPECT_TRUE(engines->started.empty());
}

TEST_F(HandlerTest, HelloInChunksWithBytesBehindItReachesTheSession) {
  pair(kPhoneA);
  start();
  auto conn = connect(kPhoneA);
  auto hello = hello_line();
  // The hello is split at byte 10, and the rest of it shares a send with a wake line and a key
  // line whose newline comes only in a third send. Both messages must reach the engine in order,
  // so bytes read past the hello are passed on to the session.
  conn->send(hello.substr(0, 10));
  std::this_thread::sleep_for(20ms);
  conn->send(hello.substr(10) + R"({"t":"wake"})" + "\n" + R"({"t":"key","key":"a"})");
  std::this_thread::sleep_for(20ms);
  conn->send("\n");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(engines->mu);
    return engines->handled.size() >= 2;
  }));
  {
    std::lock_guard lock(engines->mu);
    EXPECT_TRUE(engines->handled[0].is<wire::PhoneMsg::Wake>());
    EXPECT_TRUE(engines->handled[1].is<wire::PhoneMsg::Key>());
    ASSERT_EQ(engines->started.size(), 1u);
    EXPECT_EQ(engines->started[0], (VideoSettings{1280, 30, 4'000'000}));
  }
  auto kinds = event_kinds(conn->written());
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], "welcome");
  EXPECT_TRUE(log.has("hello from a0a1a2a3a4: welcome"));
  EXPECT_TRUE(log.has("session 1 started"));
  // A connection that ends without a bye closes as phoneLeft, and the core must not log that it
  // told the phone anything.
  conn->finish();  // the phone leaves: no bye
  EXPECT_EQ(wait_closed(*conn), "phoneLeft");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "bye"), 0);
  // The session-over line must be logged exactly once.
  ASSERT_TRUE(wait_for([&] { return log.count_containing("session 1 over after ") == 1; }));
  EXPECT_EQ(log.count_containing("telling the phone"), 0);
}

TEST_F(HandlerTest, NoHelloInTimeCountsFromTheStart) {
  // With hello_wait at 300 ms, an unfinished hello does not reset the clock: the wait counts from
  // when the connection starts.
  start(300ms);
  auto conn = connect(kPhoneA);
  conn->send("{\"t\":\"hel");  // never finished
  EXPECT_EQ(wait_closed(*conn), "no hello");
  EXPECT_TRUE(log.has("no hello in time from a0a1a2a3a4"));
}

TEST_F(HandlerTest, NewPairingStoresThePhoneWithItsOwner) {
  start();
  auto secret = open_offer(std::string("S-1-5-21-1-2-3-1001"));
  auto conn = connect(kPhoneA);
  // The hello names the phone with 70 "n" characters. The stored name is cut to 64, and the owner
  // is stored in full while the log shows only its last part after "...".
  conn->send(hello_line(secret, 1, std::string(70, 'n')));
  ASSERT_TRUE(wait_for([&] { return core->status().phone.has_value(); }));
  EXPECT_TRUE(log.has("hello from a0a1a2a3a4: welcome (new pairing)"));
  EXPECT_TRUE(log.has("new phone a0a1a2a3a4 paired for user ...-1001"));
  auto stored = phones->find(kPhoneA);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->owner, "S-1-5-21-1-2-3-1001");
  EXPECT_EQ((*stored)->name, std::string(64, 'n'));
  EXPECT_FALSE(core->status().offer);  // used up
}

TEST_F(HandlerTest, WrongSecretKeepsTheOfferForTheRightOne) {
  start();
  auto secret = open_offer();
  // A wrong secret closes as badsecret but leaves the offer open, so a second connection with the
  // right secret still pairs; with no asker, the log says no owner.
  auto wrong = connect(kPhoneA);
  wrong->send(hello_line(std::string(32, '0')));
  EXPECT_EQ(wait_closed(*wrong), "badsecret");
  auto right = connect(kPhoneA);
  right->send(hello_line(secret));
  ASSERT_TRUE(wait_for([&] { return core->status().phone.has_value(); }));
  EXPECT_TRUE(log.has("new phone a0a1a2a3a4 paired with no owner"));
}

TEST_F(HandlerTest, VersionRefusalStillUsesTheOfferUp) {
  start();
  auto secret = open_offer();
  auto conn = connect(kPhoneA);
  // Version 2 with the right secret is refused for version, yet the offer is used up; find()
  // succeeds but returns no phone, so nothing was stored.
  conn->send(hello_line(secret, 2));
  EXPECT_EQ(wait_closed(*conn), "version");
  EXPECT_FALSE(core->status().offer);
  auto stored = phones->find(kPhoneA);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);
}

TEST_F(HandlerTest, KnownPhoneKeepsItsStoredName) {
  pair(kPhoneA);
  start();
  auto conn = connect(kPhoneA);
  // The hello's "Renamed" does not replace the name stored by pair().
  conn->send(hello_line(std::nullopt, 1, "Renamed"));
  ASSERT_TRUE(wait_for([&] { return core->status().phone.has_value(); }));
  EXPECT_EQ(core->status().phone->name, "Known");
}

TEST_F(HandlerTest, TakeoverWaitsForTheFirstEngineToLetGo) {
  pair(kPhoneA);
  pair(kPhoneB);
  start();
  auto first = connect(kPhoneA);
  first->send(hello_line());
  ASSERT_TRUE(engines_started(1));
  auto second = connect(kPhoneB);
  // The second phone's hello ends the first session with a bye takeover. The second engine must
  // start no earlier than the first engine let go, judged by the times the test engines record.
  second->send(hello_line());
  EXPECT_EQ(wait_closed(*first), "takeover");
  auto kinds = event_kinds(first->written());
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "bye");
  EXPECT_EQ(read_frames(first->written()).back().event["reason"], "takeover");
  ASSERT_TRUE(engines_started(2));
  {
    std::lock_guard lock(engines->mu);
    ASSERT_EQ(engines->let_go_times.size(), 1u);
    EXPECT_LE(engines->let_go_times[0], engines->start_times[1]);
  }
  EXPECT_TRUE(log.has("session 1: telling the phone bye takeover"));
  EXPECT_EQ(core->status().phone->id, kPhoneB);
}

TEST_F(HandlerTest, AnEngineThatNeverLetsGoDelaysTheNextOneByTheWaitLimit) {
  pair(kPhoneA);
  pair(kPhoneB);
  // The first engine never lets go and session_wait is 300 ms, so the second session starts only
  // after that wait; the log shows both the wait and the decision to start anyway.
  engine_options->never_let_go = true;
  start(2s, 300ms);
  auto first = connect(kPhoneA);
  first->send(hello_line());
  ASSERT_TRUE(engines_started(1));
  auto second = connect(kPhoneB);
  second->send(hello_line());
  ASSERT_TRUE(engines_started(2));
  EXPECT_TRUE(log.has("session 2: waiting for session 1's engine to let go of the screen"));
  EXPECT_TRUE(log.has("session 2: session 1's engine did not let go within 300 ms: starting anyway"));
}

TEST_F(HandlerTest, EngineThatFailsToStartGetsFatalAndByeInOneWrite) {
  pair(kPhoneA);
  engine_options->fail_start = "no screen here";
  start();
  auto conn = connect(kPhoneA);
  conn->send(hello_line());
  EXPECT_EQ(wait_closed(*conn), "engine");
  auto writes = conn->writes();
  ASSERT_EQ(writes.size(), 2u);  // the welcome, then fatal and bye together
  auto last = read_frames(writes[1]);
  ASSERT_EQ(last.size(), 2u);
  // The fatal carries the host's fixed sentence, while the engine's own error text appears only in
  // the log.
  EXPECT_EQ(last[0].event["t"], "fatal");
  EXPECT_EQ(last[0].event["reason"], "Hoplark on this PC could not start its screen engine.");
  EXPECT_EQ(last[1].event["t"], "bye");
  EXPECT_EQ(last[1].event["reason"], "engine");
  EXPECT_TRUE(log.has("session 1: the engine did not start: no screen here"));
  EXPECT_TRUE(log.has("session 1: telling the phone fatal and bye engine"));
}

TEST_F(HandlerTest, EngineThatGivesUpSendsItsFatalText) {
  pair(kPhoneA);
  engine_options->give_up = "the screen went away";
  start();
  auto conn = connect(kPhoneA);
  conn->send(hello_line());
  EXPECT_EQ(wait_closed(*conn), "engine");
  auto frames = read_frames(conn->written());
  ASSERT_GE(frames.size(), 2u);
  // Unlike a failed start, a give-up sends the engine's own text to the phone, in the frame just
  // before the last.
  EXPECT_EQ(frames[frames.size() - 2].event["reason"], "the screen went away");
  EXPECT_TRUE(log.has("session 1: the engine gave up: the screen went away"));
}

TEST_F(HandlerTest, RemoveAndDisconnectTellThePhone) {
  pair(kPhoneA);
  pair(kPhoneB);
  start();
  auto a = connect(kPhoneA);
  a->send(hello_line());
  ASSERT_TRUE(wait_for([&] { return core->status().phone.has_value(); }));
  // Removing the live phone closes it with a bye removed. Session numbers keep counting, so phone
  // B's session is 2, and disconnect() ends it with a bye disconnected, after which status shows
  // no phone.
  ASSERT_TRUE(core->remove_phone(kPhoneA));
  EXPECT_EQ(wait_closed(*a), "removed");
  EXPECT_EQ(read_frames(a->written()).back().event["reason"], "removed");
  auto b = connect(kPhoneB);
  b->send(hello_line());
  ASSERT_TRUE(wait_for([&] {
    auto s = core->status();
    return s.phone && s.phone->id == kPhoneB;
  }));
  core->disconnect();
  EXPECT_EQ(wait_closed(*b), "disconnected");
  EXPECT_EQ(read_frames(b->written()).back().event["reason"], "disconnected");
  EXPECT_TRUE(log.has("session 2: telling the phone bye disconnected"));
  ASSERT_TRUE(wait_for([&] { return !core->status().phone.has_value(); }));
}

TEST_F(HandlerTest, PingsAnsweredGotConfirmsAndStatisticsLines) {
  pair(kPhoneA);
  start();
  auto conn = connect(kPhoneA);
  conn->send(hello_line());
  // The ping's "at" value is arbitrary JSON and must come back unchanged in a pong frame whose
  // kind is 2.
  conn->send(R"({"t":"ping","at":{"k":[1,2]}})" "\n");
  ASSERT_TRUE(wait_for([&] {
    for (const auto& f : read_frames(conn->written())) {
      if (f.kind == 2 && f.event["t"] == "pong") return f.event["at"] == Json::parse(R"({"k":[1,2]})");
    }
    return false;
  }));
  // With stats_every at 100 ms, at least two statistics lines must appear within the wait.
  ASSERT_TRUE(wait_for([&] { return log.count_containing("session 1 path=DIRECT rtt=3ms fps=") >= 2; }));
  // A non-JSON line is logged and the session goes on; a 400-character note is logged once, with
  // at least its first 300 characters.
  conn->send("this is not json\n");
  conn->send(R"({"t":"note","s":")" + std::string(400, 'z') + "\"}\n");
  ASSERT_TRUE(wait_for([&] { return log.count_containing("session 1: note from the phone: ") == 1; }));
  EXPECT_TRUE(log.has("session 1: note from the phone: " + std::string(300, 'z')));
  EXPECT_TRUE(log.has("session 1: a phone line is not JSON"));
}

TEST_F(HandlerTest, UnlockPasswordNeverReachesTheLog) {
  pair(kPhoneA);
  start();
  const std::string password = "correct horse battery staple";
  secrets.push_back(password);
  auto conn = connect(kPhoneA);
  // A full unlock message and a broken one follow the hello in a single send; TearDown then checks
  // that the password is in no log line, including any logged for the broken line.
  conn->send(hello_line() + R"({"t":"unlock","text":")" + password + "\"}\n" + R"({"t":"unlock","text":)" + "\n");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(engines->mu);
    return !engines->handled.empty();
  }));
  conn->finish();
  EXPECT_EQ(wait_closed(*conn), "phoneLeft");
}

TEST_F(HandlerTest, UnreadablePhoneListIsSaidOnceAndRecoveryOnce) {
  start();
  // A folder where the record should be: the list cannot be read.
  std::filesystem::create_directories(folder.path() / "phones.dpapi" / "x");
  // Each of three hellos closes as lost with nothing written, yet the read failure is logged once.
  // After the folder is removed, a hello is refused as unpaired and the recovery is logged once.
  for (int i = 0; i < 3; ++i) {
    auto conn = connect(kPhoneA);
    conn->send(hello_line());
    EXPECT_EQ(wait_closed(*conn), "lost");
    EXPECT_TRUE(conn->written().empty());
  }
  EXPECT_EQ(log.count_containing("the phone list could not be read ("), 1);
  std::filesystem::remove_all(folder.path() / "phones.dpapi");
  auto conn = connect(kPhoneA);
  conn->send(hello_line());
  EXPECT_EQ(wait_closed(*conn), "unpaired");
  EXPECT_EQ(log.count_containing("the phone list can be read again: hellos are answered"), 1);
}

TEST_F(HandlerTest, ANewPairingThatCouldNotBeSavedKeepsItsSessionAndPairsAgainNextTime) {
  auto sealer = std::make_shared<testing::FakeSealer>();
  // Replaces the fixture's phone book before start() so that the core uses this FakeSealer-backed
  // one.
  phones = std::make_shared<PhoneBook>(Records(folder.path(), sealer), log.sink(), BookOwner::App);
  start();
  sealer->fail_seals({0x80070070, 0x80070070, 0x80070070});  // the disk is full
  auto secret = open_offer();
  auto conn = connect(kPhoneA);
  conn->send(hello_line(secret));
  // With the sealer set to fail, saving the new pairing is logged as failed once, but the session
  // still starts and stays open. Once the phone leaves, the same id without a secret is refused as
  // unpaired because nothing was stored.
  ASSERT_TRUE(engines_started(1));
  EXPECT_EQ(log.count_containing("could not save the phone a0a1a2a3a4: "), 1);
  EXPECT_EQ(core->status().phone->id, kPhoneA);
  EXPECT_FALSE(conn->close_reason());  // not ended as removed
  conn->finish();
  EXPECT_EQ(wait_closed(*conn), "phoneLeft");
  auto again = connect(kPhoneA);
  again->send(hello_line());
  EXPECT_EQ(wait_closed(*again), "unpaired");
}

TEST_F(HandlerTest, StoppingCoreWelcomesThenSaysDisconnected) {
  pair(kPhoneA);
  start();
  block_on(rt, core->stop());
  // The link is closed now; a handler that was mid-hello still answers.
  auto conn = std::make_shared<FakeConnection>(kPhoneA);
  conn->send(hello_line());
  // handle_phone runs directly on a connection the stopped link never saw; it still answers the
  // hello with a welcome, then a bye, and closes as disconnected.
  block_on(rt, handle_phone(core, conn));
  EXPECT_EQ(event_kinds(conn->written()), (std::vector<std::string>{"welcome", "bye"}));
  EXPECT_EQ(conn->close_reason(), "disconnected");
  // The core is already stopped, so resetting it keeps TearDown from stopping it a second time.
  core.reset();
}

}  // namespace
}  // namespace hoplark::host
