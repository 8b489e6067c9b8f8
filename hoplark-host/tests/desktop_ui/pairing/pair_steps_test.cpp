/*
 * Tests for the pairing steps of the desktop app: the exit code of the copy that is not elevated,
 * picking the newly paired phone out of a status, asking for and cancelling a pairing code, the
 * pairing window's loop, the elevated run and the status watch. A ScriptedControlService answers
 * each request name from answers queued in order, can fail the next pipe open with a Windows
 * error, and records every request it was asked. SharedLog keeps the log lines. The fakes for the
 * window and for the Windows side record each call as text, so every test compares calls, requests
 * and log lines in their exact order.
 */
#include "pairing/pair_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host_testing/control_fakes.h"
#include "host_testing/scripted_control_service.h"

namespace hoplark::host {
namespace {

using host_testing::ScriptedControlService;
using host_testing::SharedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The url the scripted service hands out as a code; a successful request must give it back
// unchanged.
const std::string kLink = "hoplark://pair?k=abc&s=0123456789abcdef0123456789abcdef&n=PC&v=1";
// The user's text whenever the service cannot be reached or gives no answer: a broken pipe, a
// closed pipe or a failed open with error 2.
const std::string kNotRunning = "Hoplark's service is not running.";

// A broken pipe whose message shows up inside the expected log lines as "(the pipe broke)".
IoError broken() {
  return IoError::with_message(IoErrorKind::BrokenPipe, "the pipe broke");
}

// Every phone in these tests has its third field true; only the id and the name vary.
PhoneView phone(std::string id, std::string name) {
  return PhoneView{std::move(id), std::move(name), true};
}

// No failure gives exit 0 and the declined-prompt code gives exit 3. Any other code gives exit 1,
// with the code printed as eight lowercase hex digits, so 1223 prints as 0x000004c7.
TEST(PairApproval, ExitCodesOfTheCopyThatIsNotElevated) {
  struct Case {
    std::optional<std::uint32_t> failure;
    ApprovalOutcome outcome;
  };
  const Case cases[] = {
      {std::nullopt, {0, "pair: approved: the approved copy asks for the code"}},
      {0x800704C7, {3, "pair: administrator approval was declined"}},
      {0x80070005, {1, "pair: ShellExecuteExW failed (0x80070005)"}},
      {0x800704C8, {1, "pair: ShellExecuteExW failed (0x800704c8)"}},
      // The bare Windows code is not the HRESULT of a declined prompt.
      {1223, {1, "pair: ShellExecuteExW failed (0x000004c7)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_outcome(c.failure), c.outcome) << c.outcome.line;
}

// With no known phones, the connected phone or else the first listed one is new. With known
// phones, an unknown connected phone or the first unknown listed phone is new, while a known
// connected phone gives SessionStarted. When nothing is new, the step is empty.
TEST(PairStatus, TheNewPhoneIsTheFirstOneNotKnownBefore) {
  StatusView listed_b{std::nullopt, false, {phone("a", "A"), phone("b", "B")}, true, false};
  StatusView connected_c{phone("c", "C"), true, {phone("a", "A")}, true, false};
  StatusView session_a{phone("a", "A"), true, {phone("a", "A")}, true, false};
  StatusView only_a{std::nullopt, false, {phone("a", "A")}, true, true};
  StatusView empty{};
  using K = StatusStep::Kind;
  struct Case {
    std::string what;
    StatusView status;
    std::vector<std::string> known;
    StatusStep step;
  };
  const Case cases[] = {
      {"first pairing: any listed phone", only_a, {}, {K::NewPhone, phone("a", "A")}},
      {"first pairing: the connected phone", session_a, {}, {K::NewPhone, phone("a", "A")}},
      {"first pairing, nothing yet", empty, {}, {}},
      {"the current state changes nothing", only_a, {"a"}, {}},
      {"a phone added to the list", listed_b, {"a"}, {K::NewPhone, phone("b", "B")}},
      {"a connected phone not known", connected_c, {"a"}, {K::NewPhone, phone("c", "C")}},
      {"a known phone starts a session", session_a, {"a"}, {K::SessionStarted, {}}},
      {"every phone known", listed_b, {"b", "a"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairing_status_step(c.status, c.known), c.step) << c.what;
}

// script queues answers or an open failure on a fresh service; outcome is compared with the url on
// success or with the error text, and lines with the whole log.
struct CodeCase {
  std::string what;
  std::function<void(ScriptedControlService&)> script;
  std::string outcome;  // the url, or the user's text
  std::vector<std::string> lines;
};

// A lifetime of 120'999 ms becomes 120 s plus 999'000'000 ns, and the log shows only the whole
// seconds. A refusal hands back its reason. A broken pipe, a closed pipe or a missing service
// (open error 2) hand back kNotRunning, the last without a log line. Access denied (open error 5)
// names the error, and a Done answer is an error that is not logged.
TEST(PairCodeRequest, AnswersBecomeACodeOrTheUsersText) {
  const CodeCase cases[] = {
      {"a code",
       [](auto& s) { s.answer("pair", ScriptedControlService::code(kLink, 120'999)); },
       kLink,
       {"pair: a code from the service, for 120 s"}},
      {"refused",
       [](auto& s) { s.answer("pair", ScriptedControlService::refused("not at the PC")); },
       "not at the PC",
       {"pair: refused: not at the PC"}},
      {"no answer", [](auto& s) { s.answer("pair", broken()); }, kNotRunning, {"pair: no answer (the pipe broke)"}},
      {"closed",
       [](auto& s) { s.answer("pair", ScriptedControlService::Closed{}); },
       kNotRunning,
       {"pair: no answer (the service closed the pipe)"}},
      {"done",
       [](auto& s) { s.answer("pair", ScriptedControlService::done()); },
       "the pairing was answered with Done",
       {}},
      {"no service", [](auto& s) { s.fail_next_open(2); }, kNotRunning, {}},
      {"no access",
       [](auto& s) { s.fail_next_open(5); },
       fmt::format("Hoplark's service could not be asked ({}).", IoError::from_windows(5).to_string()),
       {}},
  };
  for (const auto& c : cases) {
    ScriptedControlService service;
    SharedLog log;
    c.script(service);
    auto code = request_pair_code(service.connector(), log.sink());
    // Both sides are strings, so one comparison checks a success and a failure alike.
    EXPECT_EQ(code ? code->url : code.error(), c.outcome) << c.what;
    EXPECT_EQ(log.lines(), c.lines) << c.what;
    // Only the case that got a code has a lifetime to check.
    if (code) {
      EXPECT_EQ(code->lifetime, (CodeLifetime{120, 999'000'000}));
    }
  }
}

// A status answer to pair is an error whose text names the kind of answer, and pair is asked only
// once.
TEST(PairCodeRequest, TheOtherAnswersTextNeverShowsALink) {
  ScriptedControlService service;
  service.answer("pair", ScriptedControlService::status(StatusView{}));
  auto code = request_pair_code(service.connector(), SharedLog().sink());
  ASSERT_FALSE(code);
  EXPECT_THAT(code.error(), ::testing::StartsWith("the pairing was answered with "));
  EXPECT_EQ(service.asked(), std::vector<std::string>{"pair"});
}

// cancel_pair_code returns nothing, so each outcome shows up only in the log; unlike the code
// request, a missing service is logged here.
TEST(PairCancel, EveryOutcomeIsOnlyLogged) {
  const CodeCase cases[] = {
      {"done",
       [](auto& s) { s.answer("cancel_pair", ScriptedControlService::done()); },
       "",
       {"pair: the code was taken off offer"}},
      {"refused",
       [](auto& s) { s.answer("cancel_pair", ScriptedControlService::refused("not Hoplark")); },
       "",
       {"pair: the cancel was answered with Refused { reason: \"not Hoplark\" }"}},
      {"no answer",
       [](auto& s) { s.answer("cancel_pair", broken()); },
       "",
       {"pair: the cancel had no answer (the pipe broke)"}},
      {"no service",
       [](auto& s) { s.fail_next_open(2); },
       "",
       {"pair: the cancel was not sent (the Hoplark service is not running)"}},
  };
  for (const auto& c : cases) {
    ScriptedControlService service;
    SharedLog log;
    c.script(service);
    cancel_pair_code(service.connector(), log.sink());
    EXPECT_EQ(log.lines(), c.lines) << c.what;
  }
}

// The window as the loop drives it: every call, in order.
class FakeView final : public PairingView {
 public:
  // Each call is kept as text, so a test can compare the whole sequence at once.
  std::vector<std::string> calls;
  void show_code(const PairCode& code) override {
    // The period comes from timer_period_ms of the lifetime; a code scripted with 3000 shows as
    // 3000.
    calls.push_back(fmt::format("code {} {}", code.url, timer_period_ms(code.lifetime)));
  }
  void show_paired(std::string_view name) override { calls.push_back(fmt::format("paired {}", name)); }
  void show_expired() override { calls.push_back("expired"); }
  void apply_dpi(std::uint32_t dpi, std::int32_t left, std::int32_t top) override {
    calls.push_back(fmt::format("dpi {} at {},{}", dpi, left, top));
  }
  void message(std::string_view text) override { calls.push_back(fmt::format("message {}", text)); }
};

// service, log, view and slot are declared before loop because the loop is built from them;
// with_slot false hands the loop no slot at all.
struct LoopFixture {
  ScriptedControlService service;
  SharedLog log;
  FakeView view;
  StatusSlot slot;
  PairingLoop loop;

  explicit LoopFixture(std::vector<std::string> known, bool with_slot = true)
      : loop(view, with_slot ? &slot : nullptr, std::move(known), service.connector(), log.sink()) {}

  // Stores a status the way the watch does, then sends StateChanged; the result is handle's, which
  // is true where the loop ends.
  bool status(StatusView v) {
    {
      // The inner scope drops the slot's lock before handle runs.
      std::lock_guard lock(slot.mu);
      slot.view = std::move(v);
    }
    return loop.handle(AppEvent::of(AppEventKind::StateChanged));
  }
  bool event(AppEventKind kind) { return loop.handle(AppEvent::of(kind)); }
};

TEST(PairingLoop, ANewPhoneIsShownThenEverythingButTheCloseIsIgnored) {
  LoopFixture f({"known-phone-1"});
  // A status that lists only the known phone changes nothing and shows nothing.
  EXPECT_FALSE(f.status(StatusView{std::nullopt, false, {phone("known-phone-1", "Old")}, true, true}));
  EXPECT_THAT(f.view.calls, IsEmpty());
  // A new id, both in the session and in the list, is the paired phone: its name is shown, yet the
  // loop goes on until it is closed.
  EXPECT_FALSE(f.status(StatusView{phone("0123456789abcdef", "Ann's iPhone"),
                                   true,
                                   {phone("known-phone-1", "Old"), phone("0123456789abcdef", "Ann's iPhone")},
                                   true,
                                   false}));
  EXPECT_TRUE(f.loop.paired());
  // After pairing: new codes, the expiry and more statuses change nothing.
  EXPECT_FALSE(f.event(AppEventKind::NewCode));
  EXPECT_FALSE(f.event(AppEventKind::CodeExpired));
  EXPECT_FALSE(f.status(StatusView{phone("other-phone-2", "Bob"), true, {}, true, false}));
  // Only the close ends the loop, and after pairing no cancel_pair is sent.
  EXPECT_TRUE(f.event(AppEventKind::ClosePairing));
  EXPECT_THAT(f.view.calls, ElementsAre("paired Ann's iPhone"));
  EXPECT_THAT(f.service.asked(), IsEmpty());
  // The logged id is cut to its first ten characters.
  EXPECT_THAT(f.log.lines(),
              ElementsAre("pair: the phone 0123456789 paired", "pair: the window closed after the phone paired"));
}

// A close and a quit before pairing both take the code off offer first, then log that the window
// was closed.
TEST(PairingLoop, ClosingBeforePairingTakesTheCodeOffOffer) {
  for (auto kind : {AppEventKind::ClosePairing, AppEventKind::Quit}) {
    LoopFixture f({});
    f.service.answer("cancel_pair", ScriptedControlService::done());
    EXPECT_TRUE(f.event(kind));
    EXPECT_THAT(f.service.asked(), ElementsAre("cancel_pair"));
    EXPECT_THAT(f.log.lines(), ElementsAre("pair: the code was taken off offer", "pair: the window was closed"));
  }
}

TEST(PairingLoop, AKnownPhonesSessionClosesTheWindowAndLeavesTheCode) {
  LoopFixture f({"a"});
  // A known phone's session ends the loop without counting as paired and without cancelling the
  // code.
  EXPECT_TRUE(f.status(StatusView{phone("a", "A"), true, {phone("a", "A")}, true, true}));
  EXPECT_FALSE(f.loop.paired());
  EXPECT_THAT(f.service.asked(), IsEmpty());
  EXPECT_THAT(f.log.lines(), ElementsAre("pair: a phone session started: the window closes"));
}

TEST(PairingLoop, ExpiryNewCodesAndDpiChanges) {
  LoopFixture f({});
  // The two pair answers are used in order, one for each NewCode.
  f.service.answer("pair", ScriptedControlService::code(kLink, 3000));
  f.service.answer("pair", ScriptedControlService::refused("Disconnect your phone first, then pair a new one."));
  // An expiry only shows expired; the NewCode that follows asks for a code and shows it, or shows
  // the refusal's reason as a message.
  EXPECT_FALSE(f.event(AppEventKind::CodeExpired));
  EXPECT_FALSE(f.event(AppEventKind::NewCode));
  EXPECT_FALSE(f.event(AppEventKind::CodeExpired));
  EXPECT_FALSE(f.event(AppEventKind::NewCode));
  // A DPI change hands the view the dpi and the rectangle's left and top.
  EXPECT_FALSE(f.loop.handle(AppEvent::dpi_changed(144, ScreenRect{-1900, 20, -1000, 700})));
  // Kinds that belong to the other loops are ignored.
  EXPECT_FALSE(f.event(AppEventKind::SecondLaunch));
  EXPECT_FALSE(f.loop.handle(AppEvent::tray_menu(3, 4)));
  // View calls come in the order of the events; the ignored kinds add none.
  EXPECT_THAT(f.view.calls,
              ElementsAre("expired", "code " + kLink + " 3000", "expired",
                          "message Disconnect your phone first, then pair a new one.", "dpi 144 at -1900,20"));
}

// With no slot, or with a slot that holds no status yet, StateChanged does nothing.
TEST(PairingLoop, WithoutAStatusNothingIsPaired) {
  LoopFixture none({}, false);
  EXPECT_FALSE(none.event(AppEventKind::StateChanged));
  LoopFixture empty({});
  EXPECT_FALSE(empty.event(AppEventKind::StateChanged));
  EXPECT_THAT(none.view.calls, IsEmpty());
  EXPECT_THAT(empty.view.calls, IsEmpty());
  // An id shorter than ten characters is logged whole.
  EXPECT_FALSE(empty.status(StatusView{std::nullopt, false, {phone("abc", "Short")}, true, false}));
  EXPECT_THAT(empty.log.lines(), ElementsAre("pair: the phone abc paired"));
}

// The elevated copy's Windows side, scripted.
class FakeDesk final : public PairDesk {
 public:
  // A set value is what make_window or make_status_window return as their error code; nullopt lets
  // them succeed.
  std::optional<std::uint32_t> window_failure, status_window_failure;
  std::optional<std::string> watch_failure;
  // When true, show_window reports no display affinity, which the run takes as capture protection
  // refused.
  bool refuse_capture = false;
  std::vector<std::string> calls;
  std::vector<std::string> known;
  StatusSlot* run_with = nullptr;

  // Records the timer period in milliseconds: a code with a 120 s lifetime records 120000.
  std::optional<std::uint32_t> make_window(const PairCode& code) override {
    calls.push_back(fmt::format("window {}", timer_period_ms(code.lifetime)));
    return window_failure;
  }
  std::optional<DisplayAffinity> show_window(const LogSink&) override {
    calls.push_back("show");
    if (refuse_capture) return std::nullopt;
    return DisplayAffinity::Monitor;
  }
  std::optional<std::uint32_t> make_status_window() override {
    calls.push_back("status window");
    return status_window_failure;
  }
  // Keeps the slot so that run_window can check it is handed the same one.
  std::optional<std::string> start_watch(std::shared_ptr<StatusSlot> slot, const LogSink&) override {
    calls.push_back("watch");
    slot_ = std::move(slot);
    return watch_failure;
  }
  // Records whether a status came, checks that it is the slot handed to the watch, and keeps the
  // known ids it was given.
  void run_window(StatusSlot* status, const std::vector<std::string>& k, const LogSink&) override {
    calls.push_back(status == nullptr ? "run without status" : "run");
    if (status != nullptr) {
      EXPECT_EQ(status, slot_.get());
    }
    known = k;
  }
  void destroy_status_window() override { calls.push_back("destroy status window"); }
  void message(std::string_view text) override { calls.push_back(fmt::format("message {}", text)); }

 private:
  std::shared_ptr<StatusSlot> slot_;
};

// On success the run asks status and then pair, makes and shows the window, makes the status
// window, starts the watch, runs the window with the listed phones a and b as known, then destroys
// the status window and exits 0. A failed open, a broken status or a status answered otherwise
// shows a message and exits 1, and a refused code shows its reason. A window that cannot be made
// sends cancel_pair and exits 1 with no message, and refused capture protection exits 1 right
// after show. A missing status window runs without status and skips its destroy, and a failed
// watch still runs with the slot; both of these exit 0.
TEST(PairElevated, FromTheStatusToTheWindowLoop) {
  const StatusView paired{std::nullopt, false, {phone("a", "A"), phone("b", "B")}, true, false};
  // Queues a status that lists a and b, then a code with a 120'000 ms lifetime.
  const auto with_code = [&](ScriptedControlService& s) {
    s.answer("status", ScriptedControlService::status(paired));
    s.answer("pair", ScriptedControlService::code(kLink, 120'000));
  };
  struct Case {
    std::string what;
    std::function<void(ScriptedControlService&, FakeDesk&)> script;
    int exit;
    std::vector<std::string> calls;
    std::vector<std::string> asked;
    std::vector<std::string> lines;
  };
  const std::string code_line = "pair: a code from the service, for 120 s";
  const Case cases[] = {
      {"shown",
       [&](auto& s, auto&) { with_code(s); },
       0,
       {"window 120000", "show", "status window", "watch", "run", "destroy status window"},
       {"status", "pair"},
       {code_line, "pair: the window is kept out of screen captures (Monitor)"}},
      {"no service",
       [](auto& s, auto&) { s.fail_next_open(2); },
       1,
       {"message " + kNotRunning},
       {},
       {"pair: " + kNotRunning}},
      {"no status",
       [](auto& s, auto&) { s.answer("status", broken()); },
       1,
       {"message no status (the pipe broke)"},
       {"status"},
       {"pair: no status (the pipe broke)"}},
      {"the status answered otherwise",
       [](auto& s, auto&) { s.answer("status", ScriptedControlService::refused("not at the PC")); },
       1,
       {"message the status was answered with Refused { reason: \"not at the PC\" }"},
       {"status"},
       {"pair: the status was answered with Refused { reason: \"not at the PC\" }"}},
      {"the code refused",
       [&](auto& s, auto&) {
         s.answer("status", ScriptedControlService::status(paired));
         s.answer("pair", ScriptedControlService::refused("not the signed-in user"));
       },
       1,
       {"message not the signed-in user"},
       {"status", "pair"},
       {"pair: refused: not the signed-in user"}},
      {"no window",
       [&](auto& s, auto& d) {
         with_code(s);
         // cancel_pair gets an answer because a window that cannot be made takes the code back off
         // offer.
         s.answer("cancel_pair", ScriptedControlService::done());
         d.window_failure = 0x80070008;
       },
       1,
       {"window 120000"},
       {"status", "pair", "cancel_pair"},
       {code_line, "pair: the pairing window could not be made (0x80070008)", "pair: the code was taken off offer"}},
      {"capture protection refused",
       [&](auto& s, auto& d) {
         with_code(s);
         d.refuse_capture = true;
       },
       1,
       {"window 120000", "show"},
       {"status", "pair"},
       {code_line, "pair: Windows would keep the window out of no screen capture: the code was cancelled"}},
      {"no status window",
       [&](auto& s, auto& d) {
         with_code(s);
         d.status_window_failure = 0x80070578;
       },
       0,
       {"window 120000", "show", "status window", "run without status"},
       {"status", "pair"},
       {code_line, "pair: the window is kept out of screen captures (Monitor)",
        "pair: no window for the service's status (0x80070578): the window will not close by itself"}},
      {"no watch thread",
       [&](auto& s, auto& d) {
         with_code(s);
         d.watch_failure = "Resource temporarily unavailable";
       },
       0,
       {"window 120000", "show", "status window", "watch", "run", "destroy status window"},
       {"status", "pair"},
       {code_line, "pair: the window is kept out of screen captures (Monitor)",
        "pair: no thread for the watch (Resource temporarily unavailable)"}},
  };
  // Every case starts from a fresh service, desk and log.
  for (const auto& c : cases) {
    ScriptedControlService service;
    FakeDesk desk;
    SharedLog log;
    c.script(service, desk);
    EXPECT_EQ(run_elevated_pair(desk, service.connector(), log.sink()), c.exit) << c.what;
    EXPECT_EQ(desk.calls, c.calls) << c.what;
    EXPECT_EQ(service.asked(), c.asked) << c.what;
    EXPECT_EQ(log.lines(), c.lines) << c.what;
    // The known ids are checked only where the window ran.
    if (c.exit == 0) {
      EXPECT_THAT(desk.known, ElementsAre("a", "b")) << c.what;
    }
  }
}

// Each scripted watch answer is written into the slot and then the callback runs; after the two
// statuses the watch ends with one log line. With no pipe, nothing reaches the callback and one
// line is logged.
TEST(PairWatch, EveryStatusReachesTheSlotUntilThePipeCloses) {
  ScriptedControlService service;
  const StatusView first{std::nullopt, false, {phone("a", "A")}, true, true};
  const StatusView second{phone("b", "B"), true, {phone("a", "A"), phone("b", "B")}, true, false};
  service.answer("watch", ScriptedControlService::status(first));
  service.answer("watch", ScriptedControlService::status(second));
  StatusSlot slot;
  SharedLog log;
  std::vector<StatusView> seen;
  pair_watch_thread_main(service.connector(), slot, log.sink(), [&] {
    std::lock_guard lock(slot.mu);
    // The callback copies the view while holding the slot's lock.
    seen.push_back(*slot.view);
  });
  EXPECT_THAT(seen, ElementsAre(first, second));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("pair: the watch ended ("));

  ScriptedControlService none;
  none.fail_next_open(2);
  SharedLog none_log;
  // The callback fails the test if it ever runs.
  pair_watch_thread_main(none.connector(), slot, none_log.sink(), [] { FAIL() << "no status without a pipe"; });
  EXPECT_THAT(none_log.lines(), ElementsAre("pair: no watch (the Hoplark service is not running)"));
}

}  // namespace
}  // namespace hoplark::host
