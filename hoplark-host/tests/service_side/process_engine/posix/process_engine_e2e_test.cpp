// Helper supervision end to end: the test phone over loopback QUIC against a
// core whose engines are process engines, each running forked hoplark
// helpers (the screen engine on the stand-ins) and following a scripted
// console.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/bytes.h"

#include "base_testing/build_paths.h"
#include "base_testing/condition.h"
#include "host_testing/core_fixture.h"
#include "host_testing/phone_session.h"
#include "host_testing/scripted_console.h"
#include "host_testing/store_fakes.h"
#include "process_engine/posix/helper_starter.h"
#include "process_engine/process_engine.h"
#include "service_core/core_link.h"
#include "video_loop/video_loop.h"
#include "wire/frame.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using host_testing::Received;
using host_testing::ScriptedConsole;
using host_testing::signed_in;
using phone::TestPhone;

// Runs the service core against a test phone over loopback QUIC, with each engine a ProcessEngine
// that spawns the real hoplark binary as its helper, to check helper supervision end to end. The
// fixture's starter wraps the real one: it records each helper's session and pid in a shared
// HelperLog and can hold a start at a gate after the process is up. It wraps each helper so that
// every message sent to it is recorded. Each engine is wrapped in a CountingEngine that counts the
// phone lines handed to it, and its status receiver is kept. Tests move the console through
// ScriptedConsole and the console watch, read pictures and events on the phone, and check log
// lines, recorded messages and whether pids are gone. TearDown opens the gate, shuts the phones
// and the core, then requires every status to reach zero and every recorded pid to be gone.
const std::string kOwner = "S-1-5-21-11-22-33-1001";

// The helpers the engines started: their console session, pid and every
// message the service sent them. A closed gate holds each start after the
// process came up, as a helper slow to open its pipe would.
struct HelperLog {
  // One entry per started helper, in start order. sent keeps every message in the order
  // RecordingHelper passed it on.
  struct Helper {
    std::uint32_t session = 0;
    std::uint32_t pid = 0;
    std::vector<wire::ToHelper> sent;
  };
  // mu guards helpers, slow and waiting. Every change notifies cv, so predicates given to wait()
  // re-check at once.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Helper> helpers;
  bool slow = false;
  std::size_t waiting = 0;

  // The returned index is what RecordingHelper later uses to append that helper's messages.
  std::size_t add(std::uint32_t session, std::uint32_t pid) {
    std::lock_guard lock(mu);
    helpers.push_back({session, pid, {}});
    cv.notify_all();
    return helpers.size() - 1;
  }
  void sent(std::size_t i, const wire::ToHelper& msg) {
    std::lock_guard lock(mu);
    helpers[i].sent.push_back(msg);
    cv.notify_all();
  }
  void hold_starts(bool on) {
    std::lock_guard lock(mu);
    slow = on;
    cv.notify_all();
  }
  // Runs on the thread doing the start. It counts itself in waiting so a test can see that a start
  // is held (waiting == 1), then blocks until hold_starts(false).
  void wait_if_slow() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return !slow; });
    --waiting;
  }
  // pred runs with mu held, so it may read helpers and waiting directly. Returns false if limit
  // passes first.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
  // Returns a copy, so the caller reads it without the lock. at throws on an index not yet added.
  Helper helper(std::size_t i) {
    std::lock_guard lock(mu);
    return helpers.at(i);
  }
};

// Records each message before forwarding it, so a message is logged even when the inner send
// fails.
class RecordingHelper : public HelperProcess {
 public:
  RecordingHelper(std::unique_ptr<HelperProcess> inner, std::shared_ptr<HelperLog> log, std::size_t index)
      : inner_(std::move(inner)), log_(std::move(log)), index_(index) {}
  IoResult<void> send(const wire::ToHelper& msg) override {
    log_->sent(index_, msg);
    return inner_->send(msg);
  }
  std::unique_ptr<ByteReader> take_reader() override { return inner_->take_reader(); }
  void stop(std::chrono::nanoseconds limit) override { inner_->stop(limit); }
  bool has_exited() override { return inner_->has_exited(); }
  std::uint32_t pid() const override { return inner_->pid(); }
  std::optional<std::uint32_t> exit_code() override { return inner_->exit_code(); }

 private:
  std::unique_ptr<HelperProcess> inner_;
  std::shared_ptr<HelperLog> log_;
  std::size_t index_;
};

bool process_gone(std::uint32_t pid) {
  // Only ESRCH counts as gone. A process this test may not signal (EPERM) still reads as present.
  return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

struct Picture {
  std::uint32_t seq = 0;
  bool key = false;
};
// Only frames of kind 1 are read, and only those whose payload parses as a big-endian VideoHeader.
// Others are skipped silently.
std::vector<Picture> pictures_of(const Received& got) {
  std::vector<Picture> out;
  for (const auto& f : got.frames()) {
    if (f.kind != 1) continue;
    const auto* p = reinterpret_cast<const std::uint8_t*>(f.payload.data());
    if (auto header = wire::VideoHeader::from_be({p, f.payload.size()}))
      out.push_back({header->seq, (header->flags & wire::VideoHeader::kFlagKey) != 0});
  }
  return out;
}

// Returns the reason of the first kind-2 frame whose "t" is "fatal", or "" if that frame has no
// reason. Returns nullopt when there is none.
std::optional<std::string> fatal_of(const Received& got) {
  for (const auto& f : got.frames()) {
    if (f.kind == 2 && f.event.value("t", "") == "fatal") return f.event.value("reason", "");
  }
  return std::nullopt;
}

// Passes everything to the engine it wraps and counts the phone lines
// handed to it, so a test can tell when the session's queue of engine calls
// has reached the engine.
class CountingEngine final : public Engine {
 public:
  CountingEngine(std::unique_ptr<Engine> inner, std::shared_ptr<std::atomic<int>> lines)
      : inner_(std::move(inner)), lines_(std::move(lines)) {}

  Result<void> start(VideoSettings settings, OutQueue queue) override {
    return inner_->start(std::move(settings), std::move(queue));
  }
  void handle(wire::PhoneMsg msg) override {
    inner_->handle(std::move(msg));
    // Counted after the inner call returns, so a count of 3 means the engine has had all three
    // lines.
    lines_->fetch_add(1);
  }
  void key_frame() override { inner_->key_frame(); }
  void hold(bool on) override { inner_->hold(on); }
  void stop() override { inner_->stop(); }
  WatchReceiver<std::size_t> status() override { return inner_->status(); }

 private:
  std::unique_ptr<Engine> inner_;
  std::shared_ptr<std::atomic<int>> lines_;
};

class ProcessEngineE2ETest : public ::testing::Test {
 protected:
  // The console watch is made before the core because engine_factory's engines share it. The link
  // is bound first so its address and id are known to the phones.
  void SetUp() override {
    host_key.emplace(*random_bytes<32>());
    console_watch = start_console_watch(log.sink(), ScriptedConsole::query(console));
    auto bound = block_on(rt, host_testing::bind_link(*host_key));
    ASSERT_TRUE(bound && *bound) << (bound && !*bound ? (*bound).error().to_string() : "");
    address = (**bound).local_addresses().at(0);
    host_id = (**bound).endpoint_id();
    CoreConfig config;
    config.name = "Test PC";
    core = ServiceCore::create(core_link(std::move(**bound)), book, config, engine_factory(), log.sink());
    core->set_status_listener([](StatusSnapshot) {});
    block_on(rt, host_testing::start_core(core));
    // The core must reach kRunTakingPhones before any test connects a phone.
    ASSERT_EQ(core->run_state().borrow(), kRunTakingPhones);
  }
  void TearDown() override {
    // Opens the gate first so a held start can return and end its helper. Otherwise the status
    // wait below would run out.
    helpers->hold_starts(false);
    for (auto& p : phones) block_on(rt, p->shutdown());
    if (core) block_on(rt, core->stop());
    // Every engine lets go, and only once its helpers are gone.
    for (auto& s : statuses) {
      EXPECT_TRUE(
          s.wait_for_blocking_until([](std::size_t n) { return n == 0; }, std::chrono::steady_clock::now() + 20s));
    }
    // The lock is held while reading, as the starter threads may still be writing.
    std::lock_guard lock(helpers->mu);
    for (const auto& h : helpers->helpers) EXPECT_TRUE(process_gone(h.pid)) << h.pid;
  }

  EngineFactory engine_factory() {
    // A helper has minutes to open its pipe: a busy machine's slow start
    // must not read as a helper that failed.
    auto real =
        make_helper_starter(hoplark::base_testing::from_own_folder(HOPLARK_BIN), log.sink(), std::chrono::minutes(5));
    HelperStarter starter =
        [real, record = helpers](std::uint32_t session) -> std::expected<std::unique_ptr<HelperProcess>, std::string> {
      auto started = real(session);
      if (!started) return started;
      auto index = record->add(session, (*started)->pid());
      record->wait_if_slow();
      return std::make_unique<RecordingHelper>(std::move(*started), record, index);
    };
    // Keeps each engine's status receiver so TearDown and tests can see it reach zero after the
    // engine itself is gone.
    return [this, starter](const Phone& phone) -> std::unique_ptr<Engine> {
      auto engine = std::make_unique<ProcessEngine>(starter, console_watch, phone.owner, log.sink());
      statuses.push_back(engine->status());
      return std::make_unique<CountingEngine>(std::move(engine), lines_handled);
    };
  }

  // A paired phone of the owner, in a session.
  std::shared_ptr<TestPhone> session_phone() {
    auto p = block_on(rt, host_testing::connect_phone(host_id, address));
    EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
    if (!p) return nullptr;
    phones.push_back(*p);
    // Puts the phone in the book under kOwner after it connects and before its hello line. The
    // console starts signed in as kOwner.
    EXPECT_TRUE(book->add_or_update(Phone{(*p)->id_text(), "Known", 7, kOwner}));
    send(*p, host_testing::hello_line());
    return *p;
  }
  void send(const std::shared_ptr<TestPhone>& p, std::string line) {
    block_on(rt, host_testing::send_line(p, std::move(line)));
  }
  bool read(const std::shared_ptr<TestPhone>& p, Received& got, std::function<bool(const Received&)> done,
            std::chrono::milliseconds limit = 20s) {
    return block_on(rt, host_testing::read_until(p, &got, std::move(done), limit));
  }
  bool pictures(const std::shared_ptr<TestPhone>& p, Received& got, int n) {
    return read(p, got, [n](const Received& r) { return r.pictures() >= n; });
  }
  std::string read_to_end(const std::shared_ptr<TestPhone>& p, Received& got) {
    // The predicate never holds, so this reads for the full 10 s or until the connection ends,
    // then asks for the close reason.
    read(
        p, got, [](const Received&) { return false; }, 10s);
    return block_on(rt, host_testing::close_reason(p, 10s));
  }
  void set_console(ConsoleSession value) {
    console->set(std::move(value));
    // Refreshing makes the watch read the new value now rather than on its own schedule.
    console_watch->refresh(std::chrono::steady_clock::now());
  }

  Runtime rt{3};
  hoplark::base_testing::TempDir folder;
  host_testing::CoreLog log;
  std::shared_ptr<PhoneBook> book = host_testing::make_phone_book(folder.path(), log.sink());
  std::optional<link::HostKey> host_key;
  asio::ip::udp::endpoint address;
  link::EndpointId host_id{};
  // The console starts with kOwner signed in, in session 1.
  std::shared_ptr<ScriptedConsole> console = std::make_shared<ScriptedConsole>(signed_in(kOwner, 1));
  std::shared_ptr<ConsoleWatch> console_watch;
  std::shared_ptr<HelperLog> helpers = std::make_shared<HelperLog>();
  std::vector<WatchReceiver<std::size_t>> statuses;
  // Phone lines the session has handed to the engines.
  std::shared_ptr<std::atomic<int>> lines_handled = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<ServiceCore> core;
  std::vector<std::shared_ptr<TestPhone>> phones;
};

TEST_F(ProcessEngineE2ETest, PicturesFlowAndAnEarlyWakeReachesTheHelperOnceAfterItsStart) {
  helpers->hold_starts(true);
  auto p = session_phone();
  ASSERT_TRUE(p);
  // waiting == 1 means the helper process is up and recorded but its start is held.
  ASSERT_TRUE(helpers->wait([&] { return helpers->waiting == 1; }));
  // Three engine lines (wake, key, wake) and a ping arrive while no helper runs.
  send(p, R"({"t":"wake"})"
          "\n"
          R"({"t":"key","key":"a"})"
          "\n"
          R"({"t":"wake"})"
          "\n"
          R"({"t":"ping","at":1})"
          "\n");
  Received got;
  // The session answers the ping itself; the lines before it reach the
  // engine through the session's own queue of engine calls, so the start is
  // let go only once the engine has had all three.
  ASSERT_TRUE(read(p, got, [](const Received& r) {
    auto e = r.events();
    return std::find(e.begin(), e.end(), "pong") != e.end();
  })) << log.all();
  // The pong shows the session read every line, but the three engine lines pass through the
  // session's queue. The gate opens only once the engine has had all three.
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return lines_handled->load() == 3; }, 20s))
      << lines_handled->load();
  helpers->hold_starts(false);
  ASSERT_TRUE(pictures(p, got, 5)) << log.all();
  auto helper = helpers->helper(0);
  ASSERT_GE(helper.sent.size(), 2u);
  // The first message is the start with the session's settings: 1280 wide, 30 fps, 4'000'000
  // bit/s.
  EXPECT_EQ(helper.sent[0], (wire::ToHelper{wire::ToHelper::Start{1280, 30, 4'000'000}}));
  EXPECT_EQ(helper.sent[1], (wire::ToHelper{wire::ToHelper::Line{wire::PhoneMsg{wire::PhoneMsg::Wake{}}}}));
  // The two wakes reach the helper as a single Wake after its start. The key is the one dropped
  // line the log reports.
  EXPECT_EQ(std::count(helper.sent.begin(), helper.sent.end(),
                       wire::ToHelper{wire::ToHelper::Line{wire::PhoneMsg{wire::PhoneMsg::Wake{}}}}),
            1);
  EXPECT_TRUE(log.has("1 phone line came while no helper ran: dropped"));
  EXPECT_TRUE(pictures_of(got).front().key);
}

TEST_F(ProcessEngineE2ETest, ALogonHoldsFramesAndTheFirstPictureAfterTheHoldIsAKeyFrame) {
  auto p = session_phone();
  ASSERT_TRUE(p);
  Received got;
  ASSERT_TRUE(pictures(p, got, 3)) << log.all();
  // The fresh reads of the hold's re-checks find the console unreadable
  // for a while, so pictures are held.
  console->set({ConsoleUser::unreadable(), 1, 0});
  console_watch->note_logon(std::chrono::steady_clock::now());
  ASSERT_TRUE(log.wait_for("holding frames: a logon")) << log.all();
  int reads = console->reads();
  // Five more console reads make sure the hold has re-checked several times while unreadable.
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return console->reads() >= reads + 5; }, 20s));
  set_console(signed_in(kOwner, 1));
  ASSERT_TRUE(log.wait_for("a fresh read of the console says this phone's")) << log.all();
  int before = got.pictures();
  ASSERT_TRUE(pictures(p, got, before + 3)) << log.all();
  auto seen = pictures_of(got);
  std::size_t gaps = 0;
  // A gap is any picture whose seq is not one past the one before. For example, 7 then 12 is a
  // gap, and 12 must be a key frame. The held pictures must cause at least one gap.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i].seq == seen[i - 1].seq + 1) continue;
    ++gaps;
    EXPECT_TRUE(seen[i].key) << "after " << seen[i - 1].seq << " came " << seen[i].seq;
  }
  EXPECT_GE(gaps, 1u);
}

TEST_F(ProcessEngineE2ETest, SomeoneElseAtTheConsoleIsToldToThePhone) {
  auto p = session_phone();
  ASSERT_TRUE(p);
  Received got;
  ASSERT_TRUE(pictures(p, got, 1)) << log.all();
  // A different account signed in on the same session ends the phone's connection with reason
  // "engine" and a fatal event naming the cause.
  set_console(signed_in("S-1-5-21-11-22-33-1002", 1));
  EXPECT_EQ(read_to_end(p, got), "engine");
  EXPECT_EQ(fatal_of(got), "someone else is using this PC");
}

TEST_F(ProcessEngineE2ETest, KillingTheHelperThreeTimesWithinAMinuteGivesTheEngineSentence) {
  auto p = session_phone();
  ASSERT_TRUE(p);
  Received got;
  ASSERT_TRUE(pictures(p, got, 1)) << log.all();
  for (std::size_t i = 0; i < 3; ++i) {
    // Waits until helper i is recorded and has been sent a message, so it is the running helper.
    ASSERT_TRUE(helpers->wait([&] { return helpers->helpers.size() > i && !helpers->helpers[i].sent.empty(); }));
    auto pid = helpers->helper(i).pid;
    // Waiting for its pid in the log makes sure the engine has logged this helper before it is
    // killed.
    ASSERT_TRUE(log.wait_for(fmt::format("(pid {})", pid)));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(log.wait_for(fmt::format("helper {} died", pid))) << log.all();
  }
  EXPECT_EQ(read_to_end(p, got), "engine");
  EXPECT_EQ(fatal_of(got), std::string(kEngineText));
  // Three deaths within 60 s end the session with the engine sentence instead of another restart.
  EXPECT_TRUE(log.has("the helper died 3 times within 60 s: the phone is told the engine sentence"));
}

TEST_F(ProcessEngineE2ETest, AConsoleSessionChangeMovesTheHelper) {
  auto p = session_phone();
  ASSERT_TRUE(p);
  Received got;
  ASSERT_TRUE(pictures(p, got, 1)) << log.all();
  set_console(signed_in(kOwner, 2));
  // A new console session for the same owner makes the engine start a second helper in session 2
  // and end the first. Pictures keep coming.
  ASSERT_TRUE(log.wait_for("helper moved to console session 2")) << log.all();
  ASSERT_TRUE(helpers->wait([&] { return helpers->helpers.size() == 2 && !helpers->helpers[1].sent.empty(); }));
  EXPECT_EQ(helpers->helper(1).session, 2u);
  EXPECT_TRUE(process_gone(helpers->helper(0).pid));
  int before = got.pictures();
  ASSERT_TRUE(pictures(p, got, before + 3)) << log.all();
}

TEST_F(ProcessEngineE2ETest, AStopDuringASlowHelperStartEndsPromptly) {
  helpers->hold_starts(true);
  auto p = session_phone();
  ASSERT_TRUE(p);
  ASSERT_TRUE(helpers->wait([&] { return helpers->waiting == 1; }));
  // The core stops while the helper's start still waits: the start is not
  // waited for, and the session's engine has not let go yet.
  auto stopped = block_on(rt, with_timeout(20s, core->stop()));
  EXPECT_TRUE(stopped);
  ASSERT_EQ(statuses.size(), 1u);
  // The engine still reads as busy while its start is held.
  EXPECT_GE(statuses[0].borrow(), 1u);
  auto pid = helpers->helper(0).pid;
  EXPECT_FALSE(process_gone(pid));
  helpers->hold_starts(false);
  // Once the start returns its helper is ended unstarted, and only then
  // does the engine read as let go.
  ASSERT_TRUE(statuses[0].wait_for_blocking_until([](std::size_t n) { return n == 0; },
                                                  std::chrono::steady_clock::now() + 20s));
  EXPECT_TRUE(process_gone(pid));
  // The helper is ended without ever being sent anything, not even Start.
  EXPECT_TRUE(helpers->helper(0).sent.empty());
  // Resetting the core makes TearDown skip a second stop.
  core.reset();
}

TEST_F(ProcessEngineE2ETest, StatusReadsZeroOnlyAfterTheHelperHasEnded) {
  auto p = session_phone();
  ASSERT_TRUE(p);
  Received got;
  ASSERT_TRUE(pictures(p, got, 2)) << log.all();
  auto pid = helpers->helper(0).pid;
  // Shutting the phone ends its session. The status may reach zero only after the helper's pid is
  // gone, and the last message it was sent is Stop.
  block_on(rt, p->shutdown());
  ASSERT_EQ(statuses.size(), 1u);
  ASSERT_TRUE(statuses[0].wait_for_blocking_until([](std::size_t n) { return n == 0; },
                                                  std::chrono::steady_clock::now() + 20s));
  EXPECT_TRUE(process_gone(pid));
  EXPECT_EQ(helpers->helper(0).sent.back(), wire::ToHelper{wire::ToHelper::Stop{}});
}

}  // namespace
}  // namespace hoplark::host
