// The standalone host's loop over a real in-process core (on the in-memory
// link and a manual clock) and a recorded screen: the state changes, the
// first start's pairing window, pairing with the code on offer, the menu's
// actions, and the quit order.
#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "base_testing/condition.h"
#include "host_testing/core_fixture.h"
#include "host_testing/frames.h"
#include "host_testing/store_fakes.h"
#include "standalone_host/host_app.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;
using Kind = AppEventKind;

// State shared between a test and FakePower, so the test can still see what the app asked for
// after KeepAwake has taken ownership of FakePower.
struct PowerScript {
  bool set = false;
  // settings.json as it was when the request changed
  std::string settings_seen;
};

// Records set and clear calls into the script; create and the status read return fixed values.
class FakePower final : public PowerRequests {
 public:
  FakePower(std::shared_ptr<PowerScript> script, std::filesystem::path settings)
      : script_(std::move(script)), settings_(std::move(settings)) {}
  std::optional<std::uint32_t> create(const std::string&) override { return std::nullopt; }
  std::optional<PowerStatus> read_status() override { return PowerStatus{1, 0, 100}; }
  std::optional<std::uint32_t> set() override {
    change(true);
    return std::nullopt;
  }
  std::optional<std::uint32_t> clear() override {
    change(false);
    return std::nullopt;
  }
  void close() override {}

 private:
  // A request for the state already held is ignored, so settings_seen keeps the file as it was at
  // the real switch, not at a later repeat.
  void change(bool on) {
    if (script_->set == on) return;
    script_->set = on;
    script_->settings_seen = base_testing::read_file(settings_);
  }
  std::shared_ptr<PowerScript> script_;
  std::filesystem::path settings_;
};

// Records each screen call as a journal line and answers from its public fields. open_result
// decides whether the pairing window opens, choice is the menu's answer, and during_menu runs
// while the menu is up.
class FakeScreen final : public HostScreen {
 public:
  explicit FakeScreen(std::filesystem::path settings) : settings_(std::move(settings)) {}

  std::vector<std::string> journal;
  bool connected = false;
  bool window = false;
  // The link and lifetime of the last code opened or shown.
  std::string link;
  std::chrono::nanoseconds lifetime{0};
  PairingOpened open_result;
  std::optional<TrayAction> choice;
  std::function<void()> during_menu;
  std::vector<MenuItem> menu_items;
  bool login_set = false;
  std::string settings_at_login_change;
  // Message boxes shown, kept apart from the journal.
  std::vector<std::string> boxes;

  bool icon_connected() const override { return connected; }
  void set_icon_connected(bool on) override {
    connected = on;
    journal.push_back(on ? "icon connected" : "icon waiting");
  }
  void add_icon() override { journal.push_back("add icon"); }
  void theme_changed() override { journal.push_back("theme"); }
  void remove_icon() override { journal.push_back("remove icon"); }
  // Records where the menu opened and keeps the items for inspection. It then runs during_menu
  // before returning the preset choice.
  std::optional<TrayAction> show_menu(const std::vector<MenuItem>& items, std::int32_t x, std::int32_t y) override {
    journal.push_back(fmt::format("menu at {},{}", x, y));
    menu_items = items;
    if (during_menu) during_menu();
    return choice;
  }
  bool open_at_login_is_set() override { return login_set; }
  // Maps the flag to 1 or 0 without looking at the system.
  OpenAtLoginState open_at_login_state(bool is_set) override { return is_set ? 1 : 0; }
  IoResult<void> set_open_at_login(bool on) override {
    // Read before login_set flips, so the snapshot shows whether the app saved the setting before
    // changing the login entry.
    settings_at_login_change = base_testing::read_file(settings_);
    login_set = on;
    return {};
  }
  bool pairing_open() const override { return window; }
  // Only a Shown result opens the window and stores the code. Other kinds leave window false and
  // the stored link untouched.
  PairingOpened open_pairing(const PairingCode& code) override {
    journal.push_back("open pairing");
    if (open_result.kind == PairingOpened::Kind::Shown) {
      window = true;
      link = code.link;
      lifetime = code.lifetime;
    }
    return open_result;
  }
  // Replaces the code in a window that is already open, without opening it again.
  void show_code(const PairingCode& code) override {
    journal.push_back("show code");
    link = code.link;
    lifetime = code.lifetime;
  }
  void bring_pairing_to_front() override { journal.push_back("front"); }
  void show_expired() override { journal.push_back("expired"); }
  void apply_pairing_dpi(std::uint32_t dpi, ScreenRect rect) override {
    journal.push_back(fmt::format("dpi {} at {},{}", dpi, rect.left, rect.top));
  }
  void close_pairing() override {
    window = false;
    journal.push_back("close pairing");
  }
  void unsafe_code_message() override { boxes.emplace_back("unsafe code"); }
  void drop_session_end_hook() override { journal.push_back("drop hook"); }

 private:
  std::filesystem::path settings_;
};

// A link whose close never ends: the core's stop then outlasts any deadline.
class StuckLink final : public CoreLink {
 public:
  // Every call except close goes to a private inner link, not the fixture's fake_link.
  std::string endpoint_id_text() const override { return inner_.endpoint_id_text(); }
  asio::awaitable<std::shared_ptr<CoreConnection>> next_connection() override {
    co_return co_await inner_.next_connection();
  }
  asio::awaitable<void> close() override {
    // An hour-long wait, so close does not finish within any test and the core's stop outlasts the
    // quit's deadline.
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    co_await forever.async_wait(asio::use_awaitable);
  }

 private:
  host_testing::FakeLink inner_;
};

Phone phone_named(std::string id, std::string name) {
  Phone p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

// One host on a fresh temporary folder: the phone book, the settings and settings.json all live in
// dir. The core runs on a manual clock, and the app is built over the recording screen and power
// classes. Members are built in declaration order, so dir comes before everything that reads its
// path.
struct HostFixture {
  hoplark::base_testing::TempDir dir;
  host_testing::CoreLog log;
  Runtime rt{2};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<host_testing::FakeSealer> sealer = std::make_shared<host_testing::FakeSealer>();
  std::shared_ptr<PhoneBook> book =
      std::make_shared<PhoneBook>(Records(dir.path(), sealer), log.sink(), BookOwner::App);
  std::shared_ptr<ServiceCore> core;
  std::shared_ptr<AppShared> shared = std::make_shared<AppShared>([] {});
  std::shared_ptr<PowerScript> power = std::make_shared<PowerScript>();
  FakeScreen screen{dir.path() / "settings.json"};
  std::unique_ptr<HostApp> app;

  std::shared_ptr<host_testing::FakeLink> fake_link = std::make_shared<host_testing::FakeLink>();

  // With no link given, the core listens on fake_link so tests can connect phones. The member is
  // ready by the time the body runs, even though it is declared after app.
  explicit HostFixture(std::shared_ptr<CoreLink> link = nullptr) {
    if (!link) link = fake_link;
    CoreConfig config;
    config.name = "Test PC";
    core = ServiceCore::create(std::move(link), book, config,
                               host_testing::test_engine_factory(std::make_shared<host_testing::TestEngineOptions>(),
                                                                 std::make_shared<host_testing::TestEngineLog>()),
                               log.sink(), ServiceCore::Options{.clock = clock, .status_thread = false});
    make_app();
  }
  // Quits an app that a test left running, so each fixture ends with its app stopped.
  ~HostFixture() {
    if (app && !app->quit_done()) app->quit();
  }

  // Reads settings.json from dir on every call, so calling it again after writing that file builds
  // an app that starts from the written settings.
  void make_app() {
    Records records(dir.path(), sealer);
    auto settings = load_settings(records, log.sink());
    HostAppParts parts;
    parts.runtime = &rt;
    parts.keep_awake = std::make_unique<KeepAwake>(settings.keep_reachable, log.sink(),
                                                   std::make_unique<FakePower>(power, dir.path() / "settings.json"));
    parts.keep_awake->setting = settings.keep_reachable;
    parts.records.emplace(std::move(records));
    parts.log = log.sink();
    parts.shared = shared;
    parts.screen = &screen;
    parts.settings = settings;
    app = std::make_unique<HostApp>(std::move(parts));
  }

  // Hands the core to the app in the state in which it takes phones; before this the app has no
  // core.
  void taking_phones() { shared->set_core(core, kStartTakingPhones); }
  void event(Kind kind) { app->handle(AppEvent::of(kind)); }
  // What the core's status listener would tell.
  void publish() { shared->set_status(core->status()); }
  // Counts only log lines equal to line, so a line with extra text after it is not counted.
  int count(std::string_view line) const {
    int n = 0;
    for (const auto& l : log.lines()) n += l == line ? 1 : 0;
    return n;
  }
};

// code_lifetime splits a duration into whole seconds and leftover nanoseconds. Zero and negative
// durations still give a 1 ms period, and 89 999 999 999 ns truncates to 89 999 ms instead of
// rounding up.
TEST(HostAppTest, TheTimerRunsForTheLifetimeInWholeMilliseconds) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::uint32_t>> cases{
      {120s, 120'000},
      {89'999'999'999ns, 89'999},
      {1ns, 1},
      {0ns, 1},
      {-5s, 1},
      {std::chrono::nanoseconds(4'294'967'295'000'000LL), 4'294'967'295u},
      {std::chrono::nanoseconds(4'294'967'296'000'000LL), 4'294'967'295u},
      {std::chrono::nanoseconds::max(), 4'294'967'295u},
  };
  for (const auto& [lifetime, ms] : cases) EXPECT_EQ(timer_period_ms(code_lifetime(lifetime)), ms) << lifetime.count();
  EXPECT_EQ(code_lifetime(89'999'999'999ns), (CodeLifetime{89, 999'999'999}));
}

// The window opens on the first StateChanged after the core takes phones. The first_pairing_shown
// flag, saved in settings.json, keeps it from opening again in that folder.
TEST(HostAppTest, TheFirstStartWithNoPhoneOpensThePairingWindowOncePerFolder) {
  HostFixture f;
  // Not before the core takes phones.
  f.shared->set_start_state(kStartPhonesUnreadable);
  f.event(Kind::StateChanged);
  EXPECT_FALSE(f.screen.window);
  f.taking_phones();
  f.event(Kind::StateChanged);
  ASSERT_TRUE(f.screen.window);
  EXPECT_EQ(f.screen.lifetime, 120s);
  EXPECT_TRUE(f.screen.link.starts_with("hoplark://pair?k=")) << f.screen.link;
  EXPECT_TRUE(f.app->settings().first_pairing_shown);
  EXPECT_NE(base_testing::read_file(f.dir.path() / "settings.json").find("\"firstPairingShown\": true"),
            std::string::npos);
  EXPECT_EQ(f.count("new pairing code"), 1);
  EXPECT_EQ(f.log.all().find(f.screen.link), std::string::npos) << "the link never reaches the log";

  // Closed without pairing: the code goes off offer and nothing reopens it.
  f.event(Kind::ClosePairing);
  EXPECT_FALSE(f.screen.window);
  EXPECT_FALSE(f.core->status().offer);
  f.event(Kind::StateChanged);
  EXPECT_FALSE(f.screen.window);

  // The next start in the same folder leaves it closed; a folder without
  // settings.json (a new user, or the file deleted) opens it again.
  const auto saved = base_testing::read_file(f.dir.path() / "settings.json");
  f.app->quit();
  // same starts in its own empty folder. The saved file is copied in, and make_app rebuilds the
  // app so that it reads the flag.
  HostFixture same;
  base_testing::write_file(same.dir.path() / "settings.json", saved);
  same.make_app();
  same.taking_phones();
  same.event(Kind::StateChanged);
  EXPECT_FALSE(same.screen.window);
  HostFixture fresh;
  fresh.taking_phones();
  fresh.event(Kind::StateChanged);
  EXPECT_TRUE(fresh.screen.window);
}

TEST(HostAppTest, TheFirstStartWithAPairedPhoneOpensNothing) {
  HostFixture f;
  ASSERT_TRUE(f.book->add_or_update(phone_named(std::string(64, 'b'), "Ann's iPhone")));
  f.taking_phones();
  f.event(Kind::StateChanged);
  EXPECT_FALSE(f.screen.window);
  EXPECT_FALSE(f.app->settings().first_pairing_shown);
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "settings.json"));
}

// SecondLaunch opens the window even with a paired phone. A status naming a connected phone then
// closes the window and cancels the offered code.
TEST(HostAppTest, AConnectingPhoneClosesThePairingWindowAndTakesTheCodeOff) {
  HostFixture f;
  ASSERT_TRUE(f.book->add_or_update(phone_named(std::string(64, 'b'), "Ann's iPhone")));
  f.taking_phones();
  f.event(Kind::StateChanged);
  f.event(Kind::SecondLaunch);
  ASSERT_TRUE(f.screen.window);
  ASSERT_TRUE(f.core->status().offer);

  StatusSnapshot with_phone;
  with_phone.phone = phone_named(std::string(64, 'b'), "Ann's iPhone");
  f.shared->set_status(with_phone);
  f.event(Kind::StateChanged);
  EXPECT_FALSE(f.screen.window);
  EXPECT_FALSE(f.core->status().offer);
  EXPECT_TRUE(f.screen.connected);

  // The same phone again changes nothing; a phone leaving clears the icon.
  f.screen.journal.clear();
  f.event(Kind::StateChanged);
  // Only changes reach the screen: an unchanged status adds no journal line.
  EXPECT_TRUE(f.screen.journal.empty());
  f.shared->set_status({});
  f.event(Kind::StateChanged);
  EXPECT_FALSE(f.screen.connected);
  EXPECT_EQ(f.screen.journal, std::vector<std::string>{"icon waiting"});
}

// Starts the core from a coroutine, so start runs on the strand the coroutine is spawned on.
asio::awaitable<void> start_core(std::shared_ptr<ServiceCore> core) {
  core->start();
  co_return;
}

TEST(HostAppTest, APhoneThatPairsThroughTheWindowClosesIt) {
  HostFixture f;
  // get() blocks until the coroutine has run, so the core has started before the phone connects.
  asio::co_spawn(f.rt.new_strand(), start_core(f.core), asio::use_future).get();
  f.taking_phones();
  f.event(Kind::StateChanged);  // the first start opens the window
  ASSERT_TRUE(f.screen.window);
  // The secret is the 32 characters after &s= in the offered link.
  const auto at = f.screen.link.find("&s=");
  ASSERT_NE(at, std::string::npos);
  const std::string secret = f.screen.link.substr(at + 3, 32);

  const std::string id(64, 'd');
  auto phone = std::make_shared<host_testing::FakeConnection>(id);
  f.fake_link->connect(phone);
  phone->send(host_testing::hello_line(secret, 1, "Ann's iPhone"));
  // The hello is handled asynchronously, so the test waits up to 10 s for the phone to appear in
  // the core's status.
  ASSERT_TRUE(hoplark::base_testing::wait_for_condition([&] { return f.core->status().phone.has_value(); }, 10'000ms))
      << f.log.all();
  // The app learns of the phone only after its status is put into shared.
  f.publish();
  f.event(Kind::StateChanged);
  EXPECT_FALSE(f.screen.window) << "the window closes by itself";
  EXPECT_TRUE(f.screen.connected);
  ASSERT_EQ(f.book->list().size(), 1u);
  EXPECT_EQ(f.book->list()[0].id, id);
  EXPECT_EQ(f.book->list()[0].owner, std::nullopt) << "the standalone host's pairings name no owner";
  EXPECT_FALSE(f.core->status().offer);

  // The Windows session ends: the phone is told goodbye and the link closes.
  say_goodbye_at_session_end(f.rt, *f.shared, f.log.sink());
  EXPECT_TRUE(f.log.has("the Windows session ends: telling the phone goodbye"));
  EXPECT_EQ(phone->close_reason(), std::optional<std::string>("disconnected"));
  EXPECT_TRUE(f.fake_link->closed());
}

// With no core handed over, the session-end goodbye only logs its line once and leaves the link
// open.
TEST(HostAppTest, TheSessionsEndWithoutACoreOnlySaysSo) {
  HostFixture f;
  say_goodbye_at_session_end(f.rt, *f.shared, f.log.sink());
  EXPECT_EQ(f.count("the Windows session ends: telling the phone goodbye"), 1);
  EXPECT_FALSE(f.fake_link->closed());
}

// The offered code keeps counting down on the manual clock. After 30 s the window shows the same
// link with 120 − 30 = 90 s left, and the journal shows no new open because the window is already
// up.
TEST(HostAppTest, PairingAgainShowsTheCodeOnOfferWithItsTimeLeft) {
  HostFixture f;
  f.taking_phones();
  f.app->open_pairing_window();
  ASSERT_TRUE(f.screen.window);
  const std::string first = f.screen.link;

  f.clock->advance(30s);
  f.screen.journal.clear();
  f.event(Kind::SecondLaunch);
  EXPECT_EQ(f.screen.link, first);
  EXPECT_EQ(f.screen.lifetime, 90s);
  EXPECT_EQ(timer_period_ms(code_lifetime(f.screen.lifetime)), 90'000u);
  EXPECT_EQ(f.screen.journal, (std::vector<std::string>{"show code", "front"}));
  EXPECT_EQ(f.count("showing the pairing code already on offer"), 1);
  EXPECT_EQ(f.count("new pairing code"), 1);

  // Expired: the window says so; its button makes a new code of 120 s.
  f.clock->advance(90s);
  // 30 + 90 s brings the clock to the end of the 120 s code, so the expiry event shows the expired
  // card.
  f.event(Kind::CodeExpired);
  EXPECT_EQ(f.screen.journal.back(), "expired");
  f.event(Kind::NewCode);
  EXPECT_NE(f.screen.link, first);
  EXPECT_EQ(f.screen.lifetime, 120s);
  EXPECT_EQ(f.count("new pairing code"), 2);

  // Closing the window cancels the code; pairing again makes another one.
  const std::string second = f.screen.link;
  f.event(Kind::ClosePairing);
  EXPECT_FALSE(f.core->status().offer);
  f.event(Kind::SecondLaunch);
  EXPECT_NE(f.screen.link, second);
  EXPECT_EQ(f.screen.lifetime, 120s);
  EXPECT_EQ(f.count("new pairing code"), 3);
}

TEST(HostAppTest, PairingWaitsForTheCoreToTakePhonesButNotForAConnectedPhone) {
  HostFixture f;
  // Each of the three start states that are not taking phones logs the waiting line once, which
  // gives the count of 3.
  for (auto state : {kStartStarting, kStartFailed, kStartPhonesUnreadable}) {
    f.shared->set_start_state(state);
    f.event(Kind::SecondLaunch);
  }
  EXPECT_EQ(f.count("the pairing window waits until Hoplark takes phones"), 3);
  EXPECT_FALSE(f.screen.window);
  EXPECT_FALSE(f.core->status().offer);

  // A running session, as the core's own status shows it: the user at the PC
  // may still pair another phone.
  f.taking_phones();
  StatusSnapshot with_phone;
  with_phone.phone = phone_named(std::string(64, 'c'), "Bo's iPhone");
  f.shared->set_status(with_phone);
  // Registering a session makes the core's own status name the phone, beyond the snapshot put into
  // shared.
  auto session = f.core->register_session(*with_phone.phone);
  ASSERT_TRUE(session);
  ASSERT_TRUE(f.core->status().phone);
  f.event(Kind::SecondLaunch);
  EXPECT_TRUE(f.screen.window);
  ASSERT_TRUE(f.core->status().offer);
  EXPECT_EQ(f.screen.lifetime, 120s);
  EXPECT_EQ(f.count("new pairing code"), 1);
  EXPECT_TRUE(f.screen.boxes.empty());

  // The menu offers it too while the phone is connected.
  f.screen.choice = std::nullopt;
  f.app->menu(0, 0);
  const auto pair = std::find_if(f.screen.menu_items.begin(), f.screen.menu_items.end(),
                                 [](const MenuItem& item) { return item.label == "Pair a phone"; });
  ASSERT_NE(pair, f.screen.menu_items.end());
  EXPECT_TRUE(pair->enabled);
  // The session is finished and unregistered by hand before the fixture is torn down.
  session->session->set_finished();
  f.core->unregister_session(session->session->number());
}

// Unprotected leaves the window closed, cancels the code and shows one box. Failed logs its error
// code in hex and leaves the code on offer.
TEST(HostAppTest, AWindowThatCannotBeProtectedOrMadeShowsNoCode) {
  HostFixture f;
  f.taking_phones();
  f.screen.open_result = {PairingOpened::Kind::Unprotected, 0};
  f.app->open_pairing_window();
  EXPECT_FALSE(f.screen.window);
  EXPECT_FALSE(f.core->status().offer) << "a code the window could not hide is cancelled";
  EXPECT_EQ(f.screen.boxes, std::vector<std::string>{"unsafe code"});

  f.screen.open_result = {PairingOpened::Kind::Failed, 0x80070008};
  f.app->open_pairing_window();
  EXPECT_TRUE(f.log.has("the pairing window could not be opened (0x80070008)")) << f.log.all();
  EXPECT_TRUE(f.core->status().offer) << "the code stays on offer until it expires";
  // Still one box: a failed open shows none.
  EXPECT_EQ(f.screen.boxes.size(), 1u);
}

// Runs each menu action through menu(0, 0) with the choice preset. It checks that each setting
// reaches settings.json before the setting is applied.
TEST(HostAppTest, TheMenuActsOnTheCoreAndTheSettings) {
  HostFixture f;
  const std::string id = "0123456789abcdef";
  ASSERT_TRUE(f.book->add_or_update(phone_named(id, "Ann's iPhone")));
  f.taking_phones();
  f.event(Kind::StateChanged);

  // Clicks on the icon while the menu is open are dropped; other events stay.
  f.screen.during_menu = [] {
    state::push_window_event(AppEvent::tray_menu(1, 2));
    state::push_window_event(AppEvent::of(Kind::StateChanged));
    state::push_window_event(AppEvent::tray_menu(3, 4));
  };
  f.app->handle(AppEvent::tray_menu(10, 20));
  EXPECT_EQ(f.screen.journal.back(), "menu at 10,20");
  EXPECT_EQ(state::take_window_event(), AppEvent::of(Kind::StateChanged));
  EXPECT_EQ(state::take_window_event(), std::nullopt);
  ASSERT_FALSE(f.screen.menu_items.empty());
  // No phone is connected, so the first item is the waiting label.
  EXPECT_EQ(f.screen.menu_items.front().label, "Waiting for your phone");
  f.screen.during_menu = nullptr;

  // Keep reachable: settings.json is written before the power request changes.
  ASSERT_TRUE(f.power->set);
  f.screen.choice = TrayAction::of(TrayAction::Kind::KeepReachable);
  f.app->menu(0, 0);
  EXPECT_FALSE(f.power->set);
  EXPECT_NE(f.power->settings_seen.find("\"keepReachable\": false"), std::string::npos) << f.power->settings_seen;
  EXPECT_FALSE(f.app->keep_awake().setting);

  // Open at login: saved first, then the Run value, with its line.
  f.screen.choice = TrayAction::of(TrayAction::Kind::OpenAtLogin);
  f.app->menu(0, 0);
  EXPECT_TRUE(f.screen.login_set);
  EXPECT_NE(f.screen.settings_at_login_change.find("\"openAtLogin\": true"), std::string::npos);
  // Choosing the same item again turns it back off.
  f.app->menu(0, 0);
  EXPECT_FALSE(f.screen.login_set);
  EXPECT_TRUE(f.log.has("open at login: on"));
  EXPECT_TRUE(f.log.has("open at login: off"));

  // Remove: the phone leaves the book; the line names 10 characters of its id.
  f.screen.choice = TrayAction::remove(id);
  f.app->menu(0, 0);
  EXPECT_TRUE(f.book->list().empty());
  EXPECT_TRUE(f.log.has("removed the phone 0123456789")) << f.log.all();

  // Pair a phone, then Quit.
  f.screen.choice = TrayAction::of(TrayAction::Kind::PairPhone);
  f.app->menu(0, 0);
  EXPECT_TRUE(f.screen.window);
  f.screen.choice = TrayAction::of(TrayAction::Kind::Quit);
  f.app->menu(0, 0);
  EXPECT_TRUE(f.app->quit_done());
  // After the quit, handle returns false for any event.
  EXPECT_FALSE(f.app->handle(AppEvent::of(Kind::SecondLaunch)));
}

// A failed seal keeps the phone in the book. The log line is awaited by its prefix, because the
// error text follows it.
TEST(HostAppTest, ARemovalThatCannotBeSavedIsLoggedWithItsKind) {
  HostFixture f;
  const std::string id = "fedcba9876543210";
  ASSERT_TRUE(f.book->add_or_update(phone_named(id, "Ann's iPhone")));
  f.taking_phones();
  f.sealer->fail_seals({0x80070005});
  f.screen.choice = TrayAction::remove(id);
  f.app->menu(0, 0);
  EXPECT_EQ(f.book->list().size(), 1u);
  EXPECT_TRUE(f.log.wait_for_all({"could not remove the phone fedcba9876: "})) << f.log.all();
}

// Before taking_phones there is no core in shared. Disconnect, Pair a phone, Remove and a new-code
// request then change nothing, and the menu keeps its waiting label.
TEST(HostAppTest, ActionsThatNeedTheCoreDoNothingBeforeIt) {
  HostFixture f;
  for (auto kind : {TrayAction::Kind::Disconnect, TrayAction::Kind::PairPhone}) {
    f.screen.choice = TrayAction::of(kind);
    f.app->menu(0, 0);
  }
  f.screen.choice = TrayAction::remove("x");
  f.app->menu(0, 0);
  f.event(Kind::NewCode);
  EXPECT_FALSE(f.screen.window);
  EXPECT_FALSE(f.core->status().offer);
  EXPECT_EQ(f.screen.menu_items.front().label, "Waiting for your phone");
}

// StuckLink's close never ends, so the quit waits 4 s for the core, logs that it gave up, and
// still finishes. The screen is cleared in the order pairing window, tray icon, session-end hook.
TEST(HostAppTest, QuitStopsInOrderAndGivesUpOnTheCoreAfterFourSeconds) {
  HostFixture f(std::make_shared<StuckLink>());
  f.taking_phones();
  f.app->open_pairing_window();
  ASSERT_TRUE(f.screen.window);
  f.screen.journal.clear();
  f.event(Kind::Quit);
  EXPECT_TRUE(f.app->quit_done());
  EXPECT_EQ(f.screen.journal, (std::vector<std::string>{"close pairing", "remove icon", "drop hook"}));
  const auto lines = f.log.lines();
  const auto quitting = std::find(lines.begin(), lines.end(), "quitting");
  const auto gave_up = std::find(lines.begin(), lines.end(), "the service did not stop within 4 s: quitting anyway");
  ASSERT_NE(quitting, lines.end());
  ASSERT_NE(gave_up, lines.end()) << f.log.all();
  EXPECT_LT(quitting, gave_up);
  EXPECT_TRUE(f.rt.stop_token().stop_requested()) << "the runtime is shut down last";
  // The code stays on offer: the core's stop ended everything.
  EXPECT_FALSE(f.app->handle(AppEvent::of(Kind::StateChanged)));
  // end after a finished quit does not run the quit again, so "quitting" stays at one line.
  f.app->end();
  EXPECT_EQ(f.count("quitting"), 1);
}

// Taskbar re-creation adds the icon back and a theme change reaches the screen. DPI and expiry
// events reach the screen only while the pairing window is open, and the DPI line carries the
// suggested rectangle's left and top.
TEST(HostAppTest, TheEventsForTheWindowsReachTheScreen) {
  HostFixture f;
  f.taking_phones();
  f.event(Kind::TaskbarCreated);
  f.event(Kind::ThemeChanged);
  f.app->handle(AppEvent::dpi_changed(144, ScreenRect{5, 6, 7, 8}));  // no window: nothing
  f.event(Kind::CodeExpired);                                         // no window: nothing
  f.app->open_pairing_window();
  f.app->handle(AppEvent::dpi_changed(144, ScreenRect{5, 6, 7, 8}));
  EXPECT_EQ(f.screen.journal, (std::vector<std::string>{"add icon", "theme", "open pairing", "dpi 144 at 5,6"}));
  // end on its own also completes the quit.
  f.app->end();
  EXPECT_TRUE(f.app->quit_done());
}

}  // namespace
}  // namespace hoplark::host
