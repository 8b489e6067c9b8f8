/*
 * Tests the phone handler by running a ServiceCore on an in-memory FakeLink with test engines,
 * then driving FakeConnections through hellos, session lines and endings, and checking close
 * reasons, written frames, log lines, engine calls and status snapshots. HandlerTest owns the
 * runtime, link, phone book (records in a temp folder sealed by a FakeSealer), engine options and
 * log, and a watch that the core's status listener feeds. start() hands clock, phones and engine
 * options to ServiceCore::create, so a test must change them before calling it. TearDown opens the
 * gate, stops any core still held, and checks that no recorded secret reached the log.
 * Parameterized subclasses run the refusal and takeover case tables, and a one-worker subclass
 * checks that blocking work does not stall another session's pictures.
 */
#include <gtest/gtest.h>

#include "host_testing/core_fixture.h"
#include "host_testing/frames.h"
#include "host_testing/session_cases.h"

#include <fmt/format.h>

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using hoplark::base_testing::TempDir;
using host_testing::CoreLog;
using host_testing::event_kinds;
using host_testing::FakeConnection;
using host_testing::FakeLink;
using host_testing::hello_line;
using host_testing::read_frames;

// Phone ids are 64 characters long; the log names a phone by its first ten characters, which is
// why the tests look for "a0a1a2a3a4".
const std::string kPhoneA = "a0a1a2a3a4a5a6a7a8a9" + std::string(44, 'a');
const std::string kPhoneB = "b0b1b2b3b4b5b6b7b8b9" + std::string(44, 'b');

// A core on the in-memory link with test engines and short limits.
class HandlerTest : public ::testing::Test {
 protected:
  // Two workers by default; OneWorkerHandlerTest passes 1.
  explicit HandlerTest(unsigned workers = 2) : rt(workers) {}
  void SetUp() override {
    // Made fresh for each test, before start(), because test_engine_factory captures both when the
    // core is created.
    engine_options = std::make_shared<host_testing::TestEngineOptions>();
    engines = std::make_shared<host_testing::TestEngineLog>();
  }
  void TearDown() override {
    gate.open();  // nothing a test stalled stays stalled
    // A test that resets core itself (StoppingCoreWelcomesThenSaysDisconnected) skips this second
    // stop.
    if (core) block_on(rt, core->stop());
    // No log line may hold a pairing secret or an unlock password.
    for (const auto& secret : secrets) EXPECT_EQ(log.count_containing(secret), 0) << secret;
  }

  // Limits no test meets by default, so that a busy machine's delays decide
  // nothing; the tests that see a limit run out set it.
  void start(std::chrono::milliseconds hello_wait = 60s, std::chrono::milliseconds session_wait = 60s,
             std::optional<std::chrono::milliseconds> finish_wait = std::nullopt) {
    CoreConfig config;
    config.name = "Test PC";
    config.hello_wait = hello_wait;
    config.session_wait = session_wait;
    config.finish_wait = finish_wait;
    // Short, so PingsAnsweredGotConfirmsAndStatisticsLines and the path test see statistics lines
    // quickly.
    config.stats_every = 100ms;
    ServiceCore::Options options;
    // A ManualClock put into clock before start() becomes the core's clock, so session durations
    // follow it.
    options.clock = clock;
    core = ServiceCore::create(link, phones, config, host_testing::test_engine_factory(engine_options, engines),
                               log.sink(), options);
    // Every snapshot the core shows goes into shown_tx, and wait_status subscribes to that watch.
    core->set_status_listener([shown = shown_tx](StatusSnapshot s) mutable { shown.send(std::move(s)); });
    // start_core only calls start inside a coroutine, so block_on runs it on the runtime and
    // returns once it has been called.
    block_on(rt, start_core(core));
  }
  static asio::awaitable<void> start_core(std::shared_ptr<ServiceCore> c) {
    c->start();
    co_return;
  }

  // Gives the connection to the link, where the started core picks it up; tests that go around the
  // link build a FakeConnection and call handle_phone themselves.
  std::shared_ptr<FakeConnection> connect(const std::string& id) {
    auto conn = std::make_shared<FakeConnection>(id);
    link->connect(conn);
    return conn;
  }
  // Returns the close reason, or "<still open>" when none was set within the limit, so a failed
  // EXPECT_EQ prints a readable value.
  std::string wait_closed(FakeConnection& conn, std::chrono::seconds limit = 10s) {
    auto closed = conn.closed();
    auto r = closed.wait_for_blocking_until([](const std::optional<std::string>& v) { return v.has_value(); },
                                            std::chrono::steady_clock::now() + limit);
    return r && *r ? **r : std::string("<still open>");
  }
  // Waits until the status listener has been shown a snapshot for which pred holds.
  bool wait_status(const std::function<bool(const StatusSnapshot&)>& pred) {
    // Each wait takes a new subscription; the initial nullopt never satisfies the predicate
    // because of the check on s.
    auto shown = shown_tx.subscribe();
    auto r = shown.wait_for_blocking_until([&](const std::optional<StatusSnapshot>& s) { return s && pred(*s); },
                                           std::chrono::steady_clock::now() + 10s);
    return r.has_value();
  }
  bool wait_phone(const std::string& id) {
    return wait_status([&](const StatusSnapshot& s) { return s.phone && s.phone->id == id; });
  }
  bool wait_no_phone() {
    return wait_status([](const StatusSnapshot& s) { return !s.phone; });
  }
  // The engine log keeps every start over the core's life, so callers pass a running total.
  bool engines_started(std::size_t n) {
    return engines->wait_until([&] { return engines->started.size() >= n; });
  }
  // Frames of kind 1 count as pictures; events arrive as kind 2 frames, as the pong check below
  // shows.
  static int pictures(const FakeConnection& conn) {
    int n = 0;
    for (const auto& f : read_frames(conn.written())) n += f.kind == 1 ? 1 : 0;
    return n;
  }
  // Stores the phone under the name "Known", which KnownPhoneKeepsItsStoredName expects to survive
  // a hello that gives another name.
  void pair(const std::string& id) { ASSERT_TRUE(phones->add_or_update(Phone{id, "Known", 7, std::nullopt})); }
  std::string open_offer(std::optional<std::string> asker = std::nullopt) {
    auto offer = core->start_pairing(std::move(asker));
    // Recorded so that TearDown checks the pairing secret never appears in the log.
    secrets.push_back(offer->s);
    return offer->s;
  }

  Runtime rt;
  TempDir folder;
  CoreLog log;
  host_testing::Gate gate;
  std::shared_ptr<const Clock> clock = system_clock();
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(std::string(64, 'c'));
  std::shared_ptr<host_testing::FakeSealer> sealer = std::make_shared<host_testing::FakeSealer>();
  // Built over the temp folder and fake sealer; OneWorkerHandlerTest replaces it before start() to
  // use faulty files.
  std::shared_ptr<PhoneBook> phones =
      std::make_shared<PhoneBook>(Records(folder.path(), sealer), log.sink(), BookOwner::App);
  std::shared_ptr<host_testing::TestEngineOptions> engine_options;
  std::shared_ptr<host_testing::TestEngineLog> engines;
  std::shared_ptr<ServiceCore> core;
  std::vector<std::string> secrets;
  // Starts empty; the core's listener fills it with snapshots.
  WatchSender<std::optional<StatusSnapshot>> shown_tx = make_watch<std::optional<StatusSnapshot>>(std::nullopt).first;
};

// The bool parameter selects which half of the refusal cases runs.
class RefusalHandlerTest : public HandlerTest, public ::testing::WithParamInterface<bool> {};

// The refusals that come as the first line is read, with a hello wait no
// test meets; then the one that waits it out, with a short one.
TEST_P(RefusalHandlerTest, RefusalsAndTheirWords) {
  const bool waits_out = GetParam();
  if (waits_out) {
    // A 300 ms hello wait lets the cases that wait it out end quickly; the other half gets 60 s,
    // so only the line that was read decides.
    start(300ms);
  } else {
    start();
  }
  // A phone that was never paired; each log line is checked with its first ten characters filled
  // in.
  const std::string unknown = "c0c1c2c3c4c5c6c7c8c9" + std::string(44, 'c');
  for (const auto& c : host_testing::refusal_cases(std::string(32, 'f'))) {
    // Each case belongs to exactly one of the two instantiations.
    if (c.waits_out != waits_out) continue;
    SCOPED_TRACE(c.what);
    auto conn = connect(unknown);
    conn->send(c.line);
    EXPECT_EQ(wait_closed(*conn), c.reason);
    host_testing::expect_refused(c, read_frames(conn->written()));
    // The case's log line is a format string with a slot for the id prefix, which is why it goes
    // through fmt::runtime.
    EXPECT_TRUE(log.has(fmt::format(fmt::runtime(c.log_line), "c0c1c2c3c4"))) << log.all();
  }
  // No refusal, in either half, may start an engine.
  EXPECT_TRUE(engines->started.empty());
}

INSTANTIATE_TEST_SUITE_P(Waits, RefusalHandlerTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "WaitingItOut" : "AsTheLineIsRead"); });

TEST_F(HandlerTest, HelloInChunksWithBytesBehindItReachesTheSession) {
  pair(kPhoneA);
  start();
  auto conn = connect(kPhoneA);
  auto hello = hello_line();
  // Each piece is sent once the handler has read everything before it, so
  // the hello and the line behind it arrive split across reads.
  auto all_read = [&] { return conn->taken() == conn->sent(); };
  // Only the hello's first ten bytes arrive, so the handler must wait for the rest.
  conn->send(hello.substr(0, 10));
  ASSERT_TRUE(conn->wait_until(all_read));
  // The rest of the hello, a complete wake line and a key line that still lacks its newline, all
  // in one piece.
  conn->send(hello.substr(10) + R"({"t":"wake"})" + "\n" + R"({"t":"key","key":"a"})");
  ASSERT_TRUE(conn->wait_until(all_read));
  // This newline completes the key line, and only then can the engine have handled two messages.
  conn->send("\n");
  ASSERT_TRUE(engines->wait_until([&] { return engines->handled.size() >= 2; }));
  {
    std::lock_guard lock(engines->mu);
    EXPECT_TRUE(engines->handled[0].is<wire::PhoneMsg::Wake>());
    EXPECT_TRUE(engines->handled[1].is<wire::PhoneMsg::Key>());
    ASSERT_EQ(engines->started.size(), 1u);
    // The hello_line defaults arrive as these settings, with no clamping.
    EXPECT_EQ(engines->started[0], (VideoSettings{1280, 30, 4'000'000}));
  }
  auto kinds = event_kinds(conn->written());
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds[0], "welcome");
  EXPECT_TRUE(log.has("hello from a0a1a2a3a4: welcome"));
  EXPECT_TRUE(log.has("session 1 started"));
  conn->finish();  // the phone leaves: no bye
  EXPECT_EQ(wait_closed(*conn), "phoneLeft");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "bye"), 0);
  ASSERT_TRUE(log.wait_for("session 1 over after "));
  // A phone that leaves is sent no farewell, so no "telling the phone" line is logged.
  EXPECT_EQ(log.count_containing("telling the phone"), 0);
}

// The hello's clamp is the only one on the way to the encoder: the engine is
// started at the asked settings brought into range, just past either edge.
TEST_F(HandlerTest, TheEngineStartsAtTheHellosSettingsBroughtIntoRange) {
  pair(kPhoneA);
  start();
  struct Case {
    std::int64_t width, fps, bitrate;
    VideoSettings want;
  };
  // Each field sits one step outside its range: width 639 becomes 640 and 2561 becomes 2560, fps 4
  // becomes 5 and 61 becomes 60, bitrate 299,999 becomes 300,000 and 8,000,001 becomes 8,000,000.
  const Case cases[] = {
      {639, 4, 299'999, {640, 5, 300'000}},
      {2561, 61, 8'000'001, {2560, 60, 8'000'000}},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    // The fps differs between the cases, so it tells the trace which case failed.
    SCOPED_TRACE(c.fps);
    auto conn = connect(kPhoneA);
    Json hello = {{"t", "hello"},     {"v", 1},       {"app", "1.0"},        {"name", "Test iPhone"},
                  {"width", c.width}, {"fps", c.fps}, {"bitrate", c.bitrate}};
    conn->send(to_compact(hello) + "\n");
    // Running total: the engine log still holds the earlier case's start.
    ASSERT_TRUE(engines_started(++n));
    {
      std::lock_guard lock(engines->mu);
      EXPECT_EQ(engines->started.back(), c.want);
    }
    conn->finish();
    EXPECT_EQ(wait_closed(*conn), "phoneLeft");
    // Waits until the phone is gone, so the next connection is not treated as a takeover.
    ASSERT_TRUE(wait_no_phone());
  }
}

TEST_F(HandlerTest, NoHelloInTimeCountsFromTheStart) {
  start(300ms);
  auto conn = connect(kPhoneA);
  // A byte at a time, each once the one before was read: a wait that began
  // again with every byte would never end.
  while (!conn->close_reason()) {
    // Sends '{' one byte at a time, so the line never completes and only the 300 ms wait counted
    // from the connection can end it.
    conn->send("{");
    // Also stops waiting on a close, otherwise the last byte would never be read and the loop
    // would hang.
    ASSERT_TRUE(conn->wait_until([&] { return conn->taken() == conn->sent() || conn->close_reason(); }));
  }
  EXPECT_EQ(wait_closed(*conn), "no hello");
  EXPECT_TRUE(log.has("no hello in time from a0a1a2a3a4")) << log.all();
}

TEST_F(HandlerTest, NewPairingStoresThePhoneWithItsOwner) {
  start();
  // The asker's SID becomes the owner; the log shows only its tail, "...-1001".
  auto secret = open_offer(std::string("S-1-5-21-1-2-3-1001"));
  auto conn = connect(kPhoneA);
  // A 70-character name; the stored name keeps its first 64 characters.
  conn->send(hello_line(secret, 1, std::string(70, 'n')));
  ASSERT_TRUE(wait_phone(kPhoneA));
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
  auto wrong = connect(kPhoneA);
  // A 32-character secret that does not match closes this connection as "badsecret" but leaves the
  // offer open for the next one.
  wrong->send(hello_line(std::string(32, '0')));
  EXPECT_EQ(wait_closed(*wrong), "badsecret");
  auto right = connect(kPhoneA);
  right->send(hello_line(secret));
  ASSERT_TRUE(wait_phone(kPhoneA));
  // With no asker, the pairing is logged as having no owner.
  EXPECT_TRUE(log.has("new phone a0a1a2a3a4 paired with no owner"));
}

TEST_F(HandlerTest, VersionRefusalStillUsesTheOfferUp) {
  start();
  auto secret = open_offer();
  auto conn = connect(kPhoneA);
  // Version 2 is refused even though the secret is right; the offer is still used up and nothing
  // is stored.
  conn->send(hello_line(secret, 2));
  EXPECT_EQ(wait_closed(*conn), "version");
  EXPECT_FALSE(core->status().offer);
  auto stored = phones->find(kPhoneA);
  ASSERT_TRUE(stored);
  // find succeeded, since the outer value holds, but it found no phone.
  EXPECT_FALSE(*stored);
}

TEST_F(HandlerTest, KnownPhoneKeepsItsStoredName) {
  pair(kPhoneA);
  start();
  auto conn = connect(kPhoneA);
  conn->send(hello_line(std::nullopt, 1, "Renamed"));
  ASSERT_TRUE(wait_phone(kPhoneA));
  EXPECT_EQ(core->status().phone->name, "Known");
}

// Each case has a core of its own, since the core's limit on the wait differs.
class TakeoverHandlerTest : public HandlerTest, public ::testing::WithParamInterface<host_testing::TakeoverCase> {};

TEST_P(TakeoverHandlerTest, ATakeoverWaitsForThePreviousEngineToLetGo) {
  const auto& c = GetParam();
  pair(kPhoneA);
  pair(kPhoneB);
  // Hello wait 60 s, the session wait from the case, and the takeover finish wait.
  start(60s, c.session_wait, host_testing::kTakeoverFinishWait);
  // Sets up the engines for this case, so the first engine can be held at the fixture's gate.
  host_testing::engines_for(c, *engine_options, gate);
  auto first = connect(kPhoneA);
  first->send(hello_line());
  ASSERT_TRUE(engines_started(1));
  auto second = connect(kPhoneB);
  second->send(hello_line());
  EXPECT_EQ(wait_closed(*first), "takeover");
  // The first phone's last frame gives the takeover as its reason.
  EXPECT_EQ(read_frames(first->written()).back().event["reason"], "takeover");
  EXPECT_TRUE(log.has("session 1: telling the phone bye takeover"));
  ASSERT_TRUE(log.wait_for("session 2: waiting for session 1's engine to let go of the screen"));
  // While the first engine is held at the gate, only one engine has started, which proves that
  // session 2 waited for it.
  if (c.lets_go) {
    ASSERT_TRUE(gate.wait_arrived());
    {
      std::lock_guard lock(engines->mu);
      EXPECT_EQ(engines->started.size(), 1u) << "the taking session did not wait";
    }
    gate.open();
  }
  ASSERT_TRUE(engines_started(2));
  // Exactly one line says how the wait ended: released, or cut off after the case's session wait.
  EXPECT_EQ(log.count_containing(host_testing::wait_over_line(c.lets_go, 2, 1, c.session_wait)), 1) << log.all();
  ASSERT_TRUE(wait_phone(kPhoneB));
  // A disconnect ends session 2, so the core is idle for TearDown.
  core->disconnect();
  EXPECT_EQ(wait_closed(*second), "disconnected");
  ASSERT_TRUE(wait_no_phone());
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeoverHandlerTest, ::testing::ValuesIn(host_testing::takeover_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, HowASessionEndsIsToldInOneWrite) {
  start();
  std::uint64_t number = 0;
  for (const auto& c : host_testing::ending_cases()) {
    SCOPED_TRACE(c.what);
    ++number;
    pair(kPhoneA);  // again after a removal
    host_testing::engines_for(c, *engine_options);
    auto conn = connect(kPhoneA);
    conn->send(hello_line());
    // Session numbers on one core go up by one per case, which matches the loop counter.
    ASSERT_TRUE(log.wait_for(fmt::format("session {} started", number)));
    switch (c.by) {
      case host_testing::EndBy::Removal:
        ASSERT_TRUE(core->remove_phone(kPhoneA));
        break;
      case host_testing::EndBy::Disconnect:
        core->disconnect();
        break;
      case host_testing::EndBy::PhoneLeaving:
        conn->finish();
        break;
      default:  // the engine ends it
        break;
    }
    EXPECT_EQ(wait_closed(*conn), c.word);
    ASSERT_TRUE(log.wait_for(fmt::format("session {} over after ", number)));
    // The last single write; when the case expects frames, all of them must be in it, which shows
    // they were sent in one write.
    auto last = read_frames(conn->writes().back());
    if (!c.told.empty()) {
      EXPECT_EQ(last.size(), c.told.size()) << "not in one write";
      host_testing::expect_told(c, last);
    } else {
      // When the case expects nothing, expect_told checks everything written instead.
      host_testing::expect_told(c, read_frames(conn->written()));
    }
    // Each expected log line is a format string with a slot for the session number.
    for (const auto& line : c.log_lines) EXPECT_TRUE(log.has(fmt::format(fmt::runtime(line), number))) << line;
    if (c.log_lines.empty()) {
      EXPECT_EQ(log.count_containing(fmt::format("session {}: telling", number)), 0);
    }
    // The phone must be gone before the next case pairs and connects it again.
    ASSERT_TRUE(wait_no_phone());
  }
}

TEST_F(HandlerTest, PingsAnsweredGotConfirmsAndStatisticsLines) {
  pair(kPhoneA);
  start();
  auto conn = connect(kPhoneA);
  conn->send(hello_line());
  // The "at" value is arbitrary JSON, and the pong must echo it back unchanged.
  conn->send(R"({"t":"ping","at":{"k":[1,2]}})"
             "\n");
  ASSERT_TRUE(conn->wait_until([&] {
    for (const auto& f : read_frames(conn->written())) {
      if (f.kind == 2 && f.event["t"] == "pong") return f.event["at"] == Json::parse(R"({"k":[1,2]})");
    }
    return false;
  }));
  // Waits for two statistics lines; the 3 ms round trip comes from the FakeConnection's default
  // direct path.
  ASSERT_TRUE(log.wait_for("session 1 path=DIRECT rtt=3ms fps=", 2));
  conn->send("this is not json\n");
  // The note is 400 characters long; the log keeps only the first 300.
  conn->send(R"({"t":"note","s":")" + std::string(400, 'z') + "\"}\n");
  ASSERT_TRUE(log.wait_for("session 1: note from the phone: "));
  EXPECT_TRUE(log.has("session 1: note from the phone: " + std::string(300, 'z')));
  EXPECT_TRUE(log.has("session 1: a phone line is not JSON"));
}

TEST_F(HandlerTest, UnlockPasswordNeverReachesTheLog) {
  pair(kPhoneA);
  start();
  const std::string password = "correct horse battery staple";
  secrets.push_back(password);
  auto conn = connect(kPhoneA);
  // A valid unlock line followed by a malformed one cut off after "text"; TearDown checks that
  // neither line puts the password in the log.
  conn->send(hello_line() + R"({"t":"unlock","text":")" + password + "\"}\n" + R"({"t":"unlock","text":)" + "\n");
  ASSERT_TRUE(engines->wait_until([&] { return !engines->handled.empty(); }));
  conn->finish();
  EXPECT_EQ(wait_closed(*conn), "phoneLeft");
}

TEST_F(HandlerTest, UnreadablePhoneListIsSaidOnceAndRecoveryOnce) {
  start();
  // A folder where the record should be: the list cannot be read.
  std::filesystem::create_directories(folder.path() / "phones.dpapi" / "x");
  // Three hellos, each dropped as lost with nothing written, while the failure itself is logged
  // only once.
  for (int i = 0; i < 3; ++i) {
    auto conn = connect(kPhoneA);
    conn->send(hello_line());
    EXPECT_EQ(wait_closed(*conn), "lost");
    EXPECT_TRUE(conn->written().empty());
  }
  EXPECT_EQ(log.count_containing("the phone list could not be read ("), 1);
  // With the folder removed the list reads as empty, so the hello is refused as unpaired and the
  // recovery is logged once.
  std::filesystem::remove_all(folder.path() / "phones.dpapi");
  auto conn = connect(kPhoneA);
  conn->send(hello_line());
  EXPECT_EQ(wait_closed(*conn), "unpaired");
  EXPECT_EQ(log.count_containing("the phone list can be read again: hellos are answered"), 1);
}

TEST_F(HandlerTest, ANewPairingThatCouldNotBeSavedKeepsItsSessionAndPairsAgainNextTime) {
  start();
  // The next three seals fail with the code given.
  sealer->fail_seals({0x80070070, 0x80070070, 0x80070070});  // the disk is full
  auto secret = open_offer();
  auto conn = connect(kPhoneA);
  conn->send(hello_line(secret));
  ASSERT_TRUE(engines_started(1));
  // The failed save is logged once, yet the session stays up and the status shows the phone.
  EXPECT_EQ(log.count_containing("could not save the phone a0a1a2a3a4: "), 1);
  EXPECT_EQ(core->status().phone->id, kPhoneA);
  EXPECT_FALSE(conn->close_reason());  // not ended as removed
  conn->finish();
  EXPECT_EQ(wait_closed(*conn), "phoneLeft");
  auto again = connect(kPhoneA);
  again->send(hello_line());
  // Nothing was saved, so the phone counts as unpaired on its next hello.
  EXPECT_EQ(wait_closed(*again), "unpaired");
}

TEST_F(HandlerTest, StoppingCoreWelcomesThenSaysDisconnected) {
  pair(kPhoneA);
  start();
  // The core is stopped before the handler runs, so the link is already closed.
  block_on(rt, core->stop());
  // The link is closed now; a handler that was mid-hello still answers.
  auto conn = std::make_shared<FakeConnection>(kPhoneA);
  conn->send(hello_line());
  // Called directly because the closed link would not pass the connection on.
  block_on(rt, handle_phone(core, conn));
  EXPECT_EQ(event_kinds(conn->written()), (std::vector<std::string>{"welcome", "bye"}));
  EXPECT_EQ(conn->close_reason(), "disconnected");
  // Already stopped, so the reset keeps TearDown from stopping it a second time.
  core.reset();
}

// Cancelling a handler (as dropping the handlers' task set does) ends its
// session as lost when it still runs; either way the session finishes and
// retires on its own, and nothing of it uses the cancelled handler's memory.
TEST_F(HandlerTest, CancellingTheHandlerOfALiveSessionStillFinishesIt) {
  pair(kPhoneA);
  start(60s, 60s);  // the limit never cuts a finish short here
  struct Case {
    const char* when;
    bool disconnect_first;
    std::string reason;
    std::vector<std::string> told;
  };
  std::size_t n = 0;
  for (const auto& c :
       {Case{"while it runs", false, "lost", {}}, Case{"while it finishes", true, "disconnected", {"bye"}}}) {
    SCOPED_TRACE(c.when);
    ++n;
    auto conn = std::make_shared<FakeConnection>(kPhoneA);
    // The close cannot complete until release_close, which keeps the session's finish waiting at
    // the close.
    conn->hold_close();
    TaskSet handlers(rt);
    // Spawned on a TaskSet of its own, outside the link, so the test can cancel the handler.
    handlers.spawn(handle_phone(core, conn));
    conn->send(hello_line());
    ASSERT_TRUE(engines_started(n));
    if (c.disconnect_first) {
      core->disconnect();
      ASSERT_TRUE(conn->wait_until([&] { return conn->closing(); }));  // the finish waits at the close
    }
    // Cancels the handler and waits for its task to end before the close is let through, so the
    // session finishes without it.
    handlers.cancel_all();
    handlers.join_blocking();
    conn->release_close();
    EXPECT_EQ(wait_closed(*conn), c.reason);
    auto over = fmt::format("session {} over after ", n);
    EXPECT_TRUE(log.wait_for_all({over, ": " + c.reason + ", frames="})) << log.all();
    ASSERT_TRUE(wait_no_phone());
    std::vector<std::string> told;
    for (const auto& kind : event_kinds(conn->written())) {
      if (kind == "bye" || kind == "fatal") told.push_back(kind);
    }
    // A session cancelled while running tells the phone nothing; one cancelled while finishing has
    // already sent its bye.
    EXPECT_EQ(told, c.told);
    // Each case's engine is stopped exactly once.
    EXPECT_TRUE(engines->wait_until([&] { return engines->stops == static_cast<int>(n); }));
  }
}

TEST_F(HandlerTest, AFinishThatOutlastsTheWaitLimitIsClosedAtOnce) {
  pair(kPhoneA);
  // finish_wait is left unset, and the log line names the 300 ms session wait as the limit the
  // finish ran past.
  start(60s, 300ms);
  auto conn = connect(kPhoneA);
  conn->hold_close();  // the phone never takes the end of the stream
  conn->send(hello_line());
  ASSERT_TRUE(engines_started(1));
  core->disconnect();
  // The orderly close stays held, so only the immediate close can close it.
  EXPECT_EQ(wait_closed(*conn), "disconnected");
  // The orderly close had begun but never completed.
  EXPECT_TRUE(conn->closing());
  EXPECT_TRUE(log.has("session 1 did not finish within 300 ms: closed at once")) << log.all();
  // The bye still went out before the immediate close.
  EXPECT_EQ(read_frames(conn->written()).back().event["reason"], "disconnected");
  ASSERT_TRUE(log.wait_for("session 1 over after "));
  ASSERT_TRUE(wait_no_phone());
}

TEST_F(HandlerTest, ThePathWatcherAndStatisticsFollowAnAddressChange) {
  pair(kPhoneA);
  start();
  auto conn = connect(kPhoneA);
  conn->send(hello_line());
  ASSERT_TRUE(engines_started(1));
  // Each new path has a longer round trip than the one before, so the line's
  // base shows it only once the budget has forgotten the old path's minimum.
  struct Case {
    std::optional<ConnectionPath> path;
    std::string_view shown;
    std::string_view base;
  };
  for (const auto& c :
       {Case{ConnectionPath{"127.0.0.1:40000", 3, false}, "path=DIRECT rtt=3ms", "base=3ms"},
        Case{ConnectionPath{"192.0.2.7:5000", 20, false}, "path=DIRECT rtt=20ms", "base=20ms"},
        Case{ConnectionPath{"https://relay-eu.example./", 40, true}, "path=RELAY rtt=40ms", "base=40ms"},
        // No path for now: the minimum stays as it was.
        Case{std::nullopt, "path=NONE rtt=0ms", "base=40ms"}}) {
    // Changes the path the session reads; with no path at all the line shows NONE with a 0 ms
    // round trip.
    conn->set_path(c.path);
    EXPECT_TRUE(log.wait_for_all({"session 1 ", c.shown, c.base})) << c.shown << "\n" << log.all();
  }
}

TEST_F(HandlerTest, TheSessionKeepsTimeOnTheCoresClock) {
  auto manual = std::make_shared<ManualClock>();
  // Must be set before start(), because create passes the clock to the core.
  clock = manual;
  pair(kPhoneA);
  start();
  auto conn = connect(kPhoneA);
  conn->send(hello_line());
  ASSERT_TRUE(engines_started(1));
  // 42.4 s go by; the log reports whole seconds, so it says 42s.
  manual->advance(42s + 400ms);
  conn->finish();
  ASSERT_TRUE(log.wait_for("session 1 over after "));
  EXPECT_EQ(log.count_containing("session 1 over after 42s: phoneLeft"), 1) << log.all();
}

// One worker: whatever blocks it stops every session at once.
class OneWorkerHandlerTest : public HandlerTest {
 protected:
  OneWorkerHandlerTest() : HandlerTest(1) {}
};

TEST_F(OneWorkerHandlerTest, BlockingWorkNeverHoldsUpAnotherSessionsPictures) {
  // The phone book's store retries sharing violations after pauses that wait
  // at the gate; the engine's calls of phone input wait there too.
  auto files = std::make_shared<host_testing::FaultyFiles>();
  // Records over faulty files, whose pause between retries waits at the gate.
  phones = std::make_shared<PhoneBook>(
      Records(folder.path(), sealer, files, [this](std::chrono::nanoseconds) { gate.pass(); }), log.sink(),
      BookOwner::App);
  // Every engine handle call also waits at the gate.
  engine_options->on_handle = [this] { gate.pass(); };
  pair(kPhoneA);
  start();
  auto a = connect(kPhoneA);
  a->send(hello_line());
  // Session a is sending pictures before any stall begins.
  ASSERT_TRUE(a->wait_until([&] { return pictures(*a) >= 1; }));
  struct Case {
    const char* what;
    std::function<void()> stall;
    std::function<void()> after;  // once the gate is open again
  };
  std::shared_ptr<FakeConnection> b;
  for (const auto& c : {Case{"a phone-book read retrying after sharing violations",
                             [&] {
                               // Reads of the phone list fail, so the store's retry pauses reach
                               // the gate while b's hello waits.
                               files->fail_always(host_testing::Op::Read, 32, "phones.dpapi");
                               b = connect(kPhoneB);
                               b->send(hello_line());
                             },
                             [&] {
                               EXPECT_EQ(wait_closed(*b), "lost");  // the phone list could not be read for it
                               files->stop_failing(host_testing::Op::Read);
                             }},
                        Case{"an engine call that does not return",
                             [&] {
                               a->send(R"({"t":"wake"})"
                                       "\n");
                             },
                             [&] { EXPECT_TRUE(engines->wait_until([&] { return !engines->handled.empty(); })); }}}) {
    SCOPED_TRACE(c.what);
    // Closed, so the stalled call blocks there until the gate opens again.
    gate.close();
    c.stall();
    // The blocking call has reached the gate before the pictures are counted.
    ASSERT_TRUE(gate.wait_arrived());
    auto before = pictures(*a);
    // Three more pictures while the one worker's blocking call waits: that call does not run on
    // the worker session a needs.
    EXPECT_TRUE(a->wait_until([&] { return pictures(*a) >= before + 3; })) << "pictures stopped";
    gate.open();
    c.after();
  }
  // Session a was never ended by either stall.
  EXPECT_FALSE(a->close_reason());
}

}  // namespace
}  // namespace hoplark::host
