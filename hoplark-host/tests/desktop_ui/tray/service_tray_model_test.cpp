// The service's tray without Windows: its events against a fake port, its
// requests through the real client and control core over a pipe that a fake
// service answers, the watch's reconnect loop and the start of --pair.
#include "tray/service_tray_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "control/control_core.h"
#include "control/control_server.h"
#include "host_testing/control_fakes.h"
#include "host_testing/store_fakes.h"

namespace hoplark::host {
namespace {

using hoplark::base_testing::TempDir;
using host_testing::FakeCore;
using host_testing::kOtherSid;
using host_testing::kUserSid;
using host_testing::SharedLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Action = TrayAction::Kind;

// A pipe whose other end is a service: either the control core over a fake
// core, answering each written request, or a script of lines and then the
// pipe's end.
struct ServiceEnd {
  // When core is set, each request written is answered through handle_control_request over it.
  // When it is unset, reads only drain unread.
  std::shared_ptr<FakeCore> core;
  // The asking user, with kUserSid, is the one the control core checks phone ownership against.
  Asker asker{std::string(kUserSid), 1, false, false, std::nullopt};
  // Refusals are kept across every request on this end.
  RefusalRecord refusals;
  // Bytes not yet read. Once they are drained, read returns 0, which the client takes as the
  // pipe's end.
  std::string unread;
  std::vector<std::string> written;
};

// Every pipe opened through one ServedSystem shares the same ServiceEnd, so a test sees all of its
// traffic in one place.
class ServedPipe final : public ClientPipe {
 public:
  explicit ServedPipe(std::shared_ptr<ServiceEnd> end) : end_(std::move(end)) {}
  IoResult<std::uint32_t> server_process_id() override { return 40; }
  IoResult<void> make_reader_and_writer() override { return {}; }
  IoResult<void> drop_read_limit() override { return {}; }
  // Hands out up to buffer.size() bytes from the front of unread. A 0 after draining is the end of
  // file that the watch test logs.
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    std::size_t n = std::min(end_->unread.size(), buffer.size());
    std::copy_n(end_->unread.data(), n, buffer.data());
    end_->unread.erase(0, n);
    return n;
  }
  // The answer is appended to unread before write_all returns, so the client's next read finds it
  // at once.
  IoResult<void> write_all(std::string_view bytes) override {
    end_->written.emplace_back(bytes);
    if (end_->core) {
      // The client writes one request a line, so the bytes are taken as a single line and parsed.
      auto line = single_line(bytes);
      auto request = parse_request_line(*line);
      EXPECT_TRUE(request) << bytes;
      if (request) {
        end_->unread +=
            encode_response_line(handle_control_request(*end_->core, *request, end_->asker, end_->refusals).response);
      }
    }
    return {};
  }

 private:
  std::shared_ptr<ServiceEnd> end_;
};

class ServedSystem final : public ClientSystem {
 public:
  explicit ServedSystem(std::shared_ptr<ServiceEnd> end) : end_(std::move(end)) {}
  bool running_as_system() override { return false; }
  // Whatever the pipe's name, every open returns a new pipe over the same end.
  IoResult<std::unique_ptr<ClientPipe>> open(std::string_view) override { return std::make_unique<ServedPipe>(end_); }
  void wait_for_free_instance(std::string_view, std::chrono::milliseconds) override {}
  std::optional<std::uint32_t> service_process_id() override { return 40; }

 private:
  std::shared_ptr<ServiceEnd> end_;
};

// The system object lives only for the connect; opened pipes keep the end alive through their
// shared pointer.
std::expected<ControlClient, ClientError> connect_to(std::shared_ptr<ServiceEnd> end) {
  ServedSystem system(std::move(end));
  return ControlClient::connect(system, kControlPipeName);
}

// The status as the service would send it. The watch test joins several of these to script a
// stream of statuses.
std::string status_line(StatusView view) {
  return encode_response_line(Response{Response::Status{std::move(view)}});
}

// Everything the tray asks of Windows, recorded.
class FakePort final : public ServiceTrayPort {
 public:
  // Every port call that has an effect, in order; reads such as icon_connected are not recorded.
  std::vector<std::string> calls;
  bool connected = false;
  bool console = true;
  // The path that run_value_names expects as its argument.
  std::optional<std::string> installed = "C:\\Program Files\\Hoplark\\Hoplark.exe";
  bool names = false;
  // The state reported when the Run value names the exe; any other Run value gives 0.
  OpenAtLoginState state_when_named = 1;
  std::optional<IoError> write_error;
  // Chooses the menu's answer. The default closes the menu with nothing chosen.
  std::function<std::optional<TrayAction>(const std::vector<MenuItem>&)> menu = [](const auto&) {
    return std::nullopt;
  };
  std::vector<std::vector<MenuItem>> menus;
  std::shared_ptr<ServiceEnd> service;  // none: the service is not running

  bool icon_connected() const override { return connected; }
  // Records every set, so a test can see that a repeated state calls nothing.
  void set_icon_connected(bool c) override {
    connected = c;
    calls.push_back(fmt::format("icon connected {}", c));
  }
  void add_icon() override { calls.push_back("add icon"); }
  void refresh_theme() override { calls.push_back("theme"); }
  bool in_console_session() override { return console; }
  std::optional<std::string> installed_exe_text() override { return installed; }
  bool run_value_names(std::string_view exe) override {
    EXPECT_EQ(exe, *installed);
    return names;
  }
  OpenAtLoginState open_at_login_state(bool named) override { return named ? state_when_named : 0; }
  IoResult<void> write_run_value(bool on, std::string_view exe) override {
    calls.push_back(fmt::format("run value {} {}", on, exe));
    if (write_error) return std::unexpected(*write_error);
    return {};
  }
  std::optional<TrayAction> show_menu(const std::vector<MenuItem>& items, std::int32_t x, std::int32_t y) override {
    calls.push_back(fmt::format("menu at {},{}", x, y));
    menus.push_back(items);
    return menu(items);
  }
  // Each connect opens a new client over the same service end.
  std::expected<ControlClient, ClientError> connect() override {
    if (!service) return std::unexpected(ClientError::not_running());
    return connect_to(service);
  }
  void info_box(std::string_view text) override { calls.push_back(fmt::format("box {}", text)); }
  void start_pair_process() override { calls.push_back("start --pair"); }
};

Phone phone(std::string id, std::string name, std::optional<std::string> owner) {
  return Phone{std::move(id), std::move(name), 1, std::move(owner)};
}

PhoneView view_of(std::string id, bool mine = true) {
  return PhoneView{.id = id, .name = "Phone " + id, .mine = mine};
}

StatusView status_with(std::vector<PhoneView> phones, bool in_session = false, bool keep = true) {
  StatusView view;
  view.phones = std::move(phones);
  view.in_session = in_session;
  view.keep_reachable = keep;
  return view;
}

// Writes under the slot's mutex, as the watch thread does. The tray reads the slot only on
// StateChanged or when the menu opens.
void set_status(StatusSlot& slot, std::optional<StatusView> view) {
  std::lock_guard lock(slot.mu);
  slot.view = std::move(view);
}

// Drains the thread's event queue so one test's leftovers never reach another.
void drain_events() {
  // Pops until take_window_event finds the queue empty.
  while (state::take_window_event()) {
  }
}

// port, log and slot are declared before tray, so they exist when it is built and outlive it,
// since members are destroyed in reverse order.
struct Tray {
  FakePort port;
  SharedLog log;
  std::shared_ptr<StatusSlot> slot = std::make_shared<StatusSlot>();
  std::unique_ptr<ServiceTray> tray;

  explicit Tray(TraySettings settings = {}) {
    tray = std::make_unique<ServiceTray>(port, log.sink(), std::move(settings), slot);
  }
  // Events a test left queued never reach the next test on this thread.
  ~Tray() { drain_events(); }
  // handle returns false when the tray should stop, as Quit does in the first test.
  bool on(AppEventKind kind) { return tray->handle(AppEvent::of(kind)); }
  // Putting a view in the slot and then sending StateChanged is how a new status reaches the tray.
  void status(std::optional<StatusView> view) {
    set_status(*slot, std::move(view));
    on(AppEventKind::StateChanged);
  }
};

// A folder without settings.json gives the defaults; the first test shows that logs nothing.
TraySettings settings_in(const std::filesystem::path& folder, const LogSink& log) {
  return load_tray_settings(folder, std::make_shared<host_testing::FakeSealer>(), log);
}

TEST(ServiceTrayTest, EachEventDoesItsOneThing) {
  struct Case {
    AppEventKind kind;
    std::vector<std::string> calls;
    bool goes_on;
  };
  // Only SecondLaunch, TaskbarCreated and ThemeChanged reach the port, and Quit alone returns
  // false.
  const Case cases[] = {
      {AppEventKind::SecondLaunch, {"start --pair"}, true},
      {AppEventKind::TaskbarCreated, {"add icon"}, true},
      {AppEventKind::ThemeChanged, {"theme"}, true},
      {AppEventKind::PowerChanged, {}, true},
      {AppEventKind::NewCode, {}, true},
      {AppEventKind::CodeExpired, {}, true},
      {AppEventKind::ClosePairing, {}, true},
      {AppEventKind::DpiChanged, {}, true},
      {AppEventKind::Quit, {}, false},
  };
  // A fresh Tray for each case, so calls holds only that event's effects.
  for (const auto& c : cases) {
    Tray t;
    EXPECT_EQ(t.on(c.kind), c.goes_on) << static_cast<int>(c.kind);
    EXPECT_EQ(t.port.calls, c.calls) << static_cast<int>(c.kind);
  }
}

TEST(ServiceTrayTest, TheIconFollowsWhetherASessionRuns) {
  Tray t;
  t.on(AppEventKind::StateChanged);  // no status yet
  t.status(status_with({view_of("a")}, true));
  // The icon changes only when in_session changes: five statuses give four calls, the last one
  // from the empty slot.
  t.status(status_with({view_of("a")}, true));
  t.status(status_with({view_of("a")}, false));
  t.status(status_with({view_of("a")}, true));
  // An empty slot counts as not in a session, so the icon goes back to idle.
  t.status(std::nullopt);  // the watch ended
  EXPECT_THAT(t.port.calls, ElementsAre("icon connected true", "icon connected false", "icon connected true",
                                        "icon connected false"));
  // status_seen stays true after the slot has emptied.
  EXPECT_TRUE(t.tray->status_seen());
}

TEST(ServiceTrayTest, TheFirstStartWithNoPhoneStartsThePairingOncePerUserFolder) {
  TempDir dir;
  SharedLog first_log;
  {
    Tray t(settings_in(dir.path(), first_log.sink()));
    t.status(status_with({}));
    t.status(status_with({}));  // a later status does not ask again
    EXPECT_THAT(t.port.calls, ElementsAre("start --pair"));
    EXPECT_TRUE(t.tray->settings().first_pairing_shown);
    EXPECT_EQ(t.log.count_containing("the first start with no phone paired: starting the pairing"), 1);
  }
  EXPECT_THAT(first_log.lines(), IsEmpty()) << "a missing settings file is not worth a line";
  // The switch is saved to settings.json once the pairing has started.
  EXPECT_NE(base_testing::read_file(dir.path() / "settings.json").find("\"firstPairingShown\": true"),
            std::string::npos);
  // The next start in the same user folder, still without a phone.
  Tray again(settings_in(dir.path(), LogSink::dropping()));
  again.status(status_with({}));
  // The saved switch keeps the second start from pairing again.
  EXPECT_THAT(again.port.calls, IsEmpty());
}

TEST(ServiceTrayTest, TheFirstStatusDecidesWhetherToPair) {
  struct Case {
    std::string what;
    std::vector<PhoneView> phones;
    bool shown_before;
    bool pairs;
  };
  const Case cases[] = {
      {"no phone, first start", {}, false, true},
      {"a phone of another user is paired", {view_of("a", false)}, false, false},
      {"no phone, pairing shown before", {}, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto settings = settings_in(dir.path(), LogSink::dropping());
    settings.settings.first_pairing_shown = c.shown_before;
    Tray t(std::move(settings));
    t.status(status_with(c.phones));
    EXPECT_EQ(t.port.calls.size(), c.pairs ? 1u : 0u) << c.what;
    // The switch ends true if the pairing starts now or was shown before. A phone of another user
    // is enough to skip pairing.
    EXPECT_EQ(t.tray->settings().first_pairing_shown, c.pairs || c.shown_before) << c.what;
    // A phone paired already leaves the switch unsaved: the file stays away.
    EXPECT_EQ(std::filesystem::exists(dir.path() / "settings.json"), c.pairs) << c.what;
  }
}

TEST(ServiceTrayTest, OutsideTheConsoleSessionTheReducedStatusNeverStartsThePairing) {
  TempDir dir;
  Tray t(settings_in(dir.path(), LogSink::dropping()));
  t.port.console = false;
  // Outside the console, a status with no phone neither pairs nor sets the switch.
  t.status(status_with({}));
  t.status(status_with({}));
  EXPECT_THAT(t.port.calls, IsEmpty());
  EXPECT_FALSE(t.tray->settings().first_pairing_shown);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json"));
  // The same session brought to the console: its first full status decides.
  t.port.console = true;
  // A status with a phone needs no pairing, yet it turns status_seen true.
  t.status(status_with({view_of("a")}));
  EXPECT_TRUE(t.tray->status_seen());
  EXPECT_THAT(t.port.calls, IsEmpty());
}

TEST(ServiceTrayTest, WithoutASettingsFolderTheDefaultsServeAndNothingIsSaved) {
  SharedLog log;
  // The folder's error is passed in place of a path.
  auto settings =
      load_tray_settings(std::unexpected(IoError::with_message(IoErrorKind::NotFound, "LOCALAPPDATA is not set")),
                         std::make_shared<host_testing::FakeSealer>(), log.sink());
  EXPECT_THAT(log.lines(), ElementsAre("no folder for the tray's settings (LOCALAPPDATA is not set)"));
  // No store, so nothing is ever saved, yet the defaults still pair once.
  EXPECT_FALSE(settings.store);
  EXPECT_EQ(settings.settings, Settings{});
  Tray t(std::move(settings));
  t.status(status_with({}));
  EXPECT_THAT(t.port.calls, ElementsAre("start --pair"));
  EXPECT_TRUE(t.tray->settings().first_pairing_shown);
}

// The menu's choices through the real client and control core.
struct MenuCase {
  std::string what;
  TrayAction chosen;
  std::vector<std::string> service_calls;
  std::string log_line;
  std::optional<std::string> box;
};

TEST(ServiceTrayTest, MenuActionsBecomeRequestsAndTheirOutcomesLinesAndBoxes) {
  // In "remove another user's phone", theirs-id belongs to kOtherSid while the asker is kUserSid.
  // The control core refuses without calling the fake core, logs the reason, and the tray shows it
  // in a box. Keep reachable is on in the slot's status, so the choice writes it off.
  const MenuCase cases[] = {
      {"disconnect", TrayAction::of(Action::Disconnect), {"disconnect"}, "control: disconnect done", std::nullopt},
      {"remove my phone",
       TrayAction::remove("mine-id"),
       {"remove_phone mine-id", "touch"},
       "control: remove done",
       std::nullopt},
      {"remove another user's phone",
       TrayAction::remove("theirs-id"),
       {},
       "control: remove refused: not your phone",
       "not your phone"},
      {"keep reachable off",
       TrayAction::of(Action::KeepReachable),
       {"write_settings false", "touch"},
       "control: keep_reachable done",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Events left by earlier tests on this thread are drained before each case.
    drain_events();
    Tray t;
    t.port.service = std::make_shared<ServiceEnd>();
    t.port.service->core = std::make_shared<FakeCore>();
    t.port.service->core->set_phones(
        {phone("mine-id", "Mine", std::string(kUserSid)), phone("theirs-id", "Theirs", std::string(kOtherSid))});
    // The menu is built from the slot's status, while the fake core holds the phones whose owners
    // the control core checks.
    set_status(*t.slot, status_with({view_of("mine-id"), view_of("theirs-id", false)}, false, true));
    t.port.menu = [&](const auto&) { return c.chosen; };
    EXPECT_TRUE(t.tray->handle(AppEvent::tray_menu(30, 40))) << c.what;
    EXPECT_EQ(t.port.service->core->calls(), c.service_calls) << c.what;
    EXPECT_EQ(t.log.count_containing(c.log_line), 1) << c.what << "\n" << t.log.all();
    std::vector<std::string> expected{"menu at 30,40"};
    if (c.box) expected.push_back("box " + *c.box);
    EXPECT_EQ(t.port.calls, expected) << c.what;
  }
}

TEST(ServiceTrayTest, ARequestThatGetsNoProperAnswerIsLoggedAndShown) {
  struct Case {
    std::string what;
    std::optional<std::string> served;  // none: the service is not running
    std::string log_line;
    bool box;
  };
  // With no service the client cannot connect. With an empty script the pipe ends before an
  // answer. A Status sent in answer to Disconnect is logged as an answer it never gives, and no
  // box is shown.
  const Case cases[] = {
      {"service stopped", std::nullopt, "control: disconnect not answered: the Hoplark service is not running", true},
      {"pipe closed before an answer", "", "control: disconnect not answered: the service closed the pipe", true},
      {"an answer it never gives", status_line(StatusView{}),
       "control: disconnect answered with Status { connected: absent, in_session: false, phones: [], "
       "keep_reachable: false, pairing: false }, which it never is",
       false},
  };
  for (const auto& c : cases) {
    Tray t;
    if (c.served) {
      t.port.service = std::make_shared<ServiceEnd>();
      t.port.service->unread = *c.served;
    }
    // Sent directly, with no menu in between.
    t.tray->send_service_request(Request{Request::Disconnect{}});
    EXPECT_THAT(t.log.lines(), ElementsAre(c.log_line)) << c.what;
    if (c.box) {
      // Both failures to get an answer show the same box.
      EXPECT_THAT(t.port.calls, ElementsAre("box Hoplark's service is not running.")) << c.what;
    } else {
      EXPECT_THAT(t.port.calls, IsEmpty()) << c.what;
    }
  }
}

TEST(ServiceTrayTest, TheMenuShowsTheSlotsStatusAndDropsClicksQueuedWhileOpen) {
  drain_events();
  Tray t;
  // While the menu is open, its callback queues two clicks and a state change. Once the menu
  // returns, the clicks are gone and only StateChanged stays queued.
  t.port.menu = [](const auto&) {
    state::push_window_event(AppEvent::tray_menu(1, 1));
    state::push_window_event(AppEvent::of(AppEventKind::StateChanged));
    state::push_window_event(AppEvent::tray_menu(2, 2));
    return std::nullopt;
  };
  t.port.names = true;
  t.port.state_when_named = 2;
  EXPECT_TRUE(t.tray->handle(AppEvent::tray_menu(0, 0)));
  ASSERT_EQ(t.port.menus.size(), 1u);
  // With an empty slot the menu is built from nullopt, so its first item says the service is not
  // running. names true makes the state state_when_named, 2.
  EXPECT_EQ(t.port.menus[0], service_tray_menu(std::nullopt, 2));
  EXPECT_EQ(t.port.menus[0].front().label, kServiceNotRunningText);
  EXPECT_EQ(state::take_window_event(), AppEvent::of(AppEventKind::StateChanged));
  EXPECT_EQ(state::take_window_event(), std::nullopt);

  set_status(*t.slot, status_with({view_of("a")}));
  t.port.names = false;
  t.tray->handle(AppEvent::tray_menu(0, 0));
  // With names false the state is 0, and the menu now follows the slot's status.
  EXPECT_EQ(t.port.menus[1], service_tray_menu(status_with({view_of("a")}), 0));
}

TEST(ServiceTrayTest, MenuChoicesThatNeedNoService) {
  struct Case {
    std::string what;
    TrayAction chosen;
    bool with_status;
    std::vector<std::string> calls;
    bool goes_on;
  };
  // HideIcon and Quit end the loop. KeepReachable with no status sends no request and logs
  // nothing.
  const Case cases[] = {
      {"pair a phone", TrayAction::of(Action::PairPhone), true, {"menu at 5,5", "start --pair"}, true},
      {"hide the icon", TrayAction::of(Action::HideIcon), true, {"menu at 5,5"}, false},
      {"quit", TrayAction::of(Action::Quit), true, {"menu at 5,5"}, false},
      {"keep reachable without a status sends nothing",
       TrayAction::of(Action::KeepReachable),
       false,
       {"menu at 5,5"},
       true},
  };
  for (const auto& c : cases) {
    Tray t;
    if (c.with_status) set_status(*t.slot, status_with({view_of("a")}));
    t.port.menu = [&](const auto&) { return c.chosen; };
    EXPECT_EQ(t.tray->handle(AppEvent::tray_menu(5, 5)), c.goes_on) << c.what;
    EXPECT_EQ(t.port.calls, c.calls) << c.what;
    EXPECT_THAT(t.log.lines(), IsEmpty()) << c.what;
  }
}

TEST(ServiceTrayTest, OpenAtLoginSetsTheOppositeOfTheRunValueAndSavesTheSwitch) {
  struct Case {
    std::string what;
    bool names;
    std::optional<std::string> installed;
    std::optional<IoError> write_error;
    std::vector<std::string> calls;
    std::string log_line;
    bool saved_on;
  };
  const std::string exe = "C:\\Program Files\\Hoplark\\Hoplark.exe";
  // The Run value is written as the opposite of whether it names the exe. The switch saved is the
  // one asked for, even when no exe is installed or the write fails; only the log line differs.
  const Case cases[] = {
      {"off to on", false, exe, std::nullopt, {"run value true " + exe}, "open at login: on", true},
      {"on (or off in Task Manager) to off",
       true,
       exe,
       std::nullopt,
       {"run value false " + exe},
       "open at login: off",
       false},
      {"no installed exe",
       false,
       std::nullopt,
       std::nullopt,
       {},
       "could not change open at login: no installed exe",
       true},
      {"the registry refuses",
       false,
       exe,
       IoError::from_windows(5),
       {"run value true " + exe},
       "could not change open at login (permission denied)",
       true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Tray t(settings_in(dir.path(), LogSink::dropping()));
    t.port.names = c.names;
    t.port.installed = c.installed;
    t.port.write_error = c.write_error;
    t.port.menu = [](const auto&) { return TrayAction::of(Action::OpenAtLogin); };
    t.tray->handle(AppEvent::tray_menu(5, 5));
    std::vector<std::string> calls{"menu at 5,5"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(t.port.calls, calls) << c.what;
    EXPECT_THAT(t.log.lines(), ElementsAre(c.log_line)) << c.what;
    EXPECT_EQ(t.tray->settings().open_at_login, c.saved_on) << c.what;
    const auto file = base_testing::read_file(dir.path() / "settings.json");
    // settings.json is written in every case, failures included.
    EXPECT_NE(file.find(fmt::format("\"openAtLogin\": {}", c.saved_on)), std::string::npos) << c.what << file;
  }
}

// The watch's rounds: each connect gives the next scripted service (none:
// not running); a connected round streams its lines, then the pipe ends.
TEST(ServiceTrayWatchTest, ItLogsEachNewFailureOnceEmptiesTheSlotAndTriesAgain) {
  // Each connect takes the next round: not running twice, a pipe with two statuses, not running, a
  // pipe that ends at once, and not running.
  std::deque<std::optional<std::string>> rounds = {
      std::nullopt,
      std::nullopt,
      status_line(status_with({view_of("a")})) + status_line(status_with({view_of("a")}, true)),
      std::nullopt,
      "",  // connected, but the service went before any status
      std::nullopt,
  };
  StatusSlot slot;
  SharedLog log;
  std::vector<std::string> told;
  std::vector<std::int64_t> pauses;
  // Takes a snapshot of the slot under its mutex. The watch calls it for each status it stores,
  // and the loop calls it as hooks.tell once the slot has emptied.
  auto tell_state = [&] {
    std::lock_guard lock(slot.mu);
    told.push_back(slot.view ? fmt::format("status in_session {}", slot.view->in_session) : "empty");
  };
  ServiceWatchHooks hooks{
      .connect = [&]() -> std::expected<ControlClient, ClientError> {
        auto round = std::move(rounds.front());
        rounds.pop_front();
        if (!round) return std::unexpected(ClientError::not_running());
        auto end = std::make_shared<ServiceEnd>();
        end->unread = *round;
        return connect_to(end);
      },
      .watch = [&](ControlClient client,
                   StatusSlot& s) { return ControlClient::watch(std::move(client), s, tell_state); },
      .tell = tell_state,
      .pause =
          [&](std::chrono::seconds pause) {
            pauses.push_back(pause.count());
            return !rounds.empty();
          },
  };
  run_service_watch(slot, log.sink(), hooks);
  const std::string not_running = "control: the Hoplark service is not running";
  const std::string ended = "control: the service's pipe ended (unexpected end of file)";
  // A second not-running in a row is not logged again, but one that follows an ended pipe is.
  EXPECT_THAT(log.lines(), ElementsAre(not_running, "control: watching the service", ended, not_running,
                                       "control: watching the service", ended, not_running));
  // Only the first pipe's end empties a slot that held a status; the second pipe ends with the
  // slot already empty, so it tells nothing.
  EXPECT_THAT(told, ElementsAre("status in_session false", "status in_session true", "empty"));
  // The slot ends empty after the last failure.
  EXPECT_FALSE(slot.view);
  EXPECT_THAT(pauses, ElementsAre(2, 2, 2, 2, 2, 2));
}

class FakePairStart final : public PairStartSystem {
 public:
  std::optional<std::filesystem::path> installed;
  IoResult<std::filesystem::path> own = std::filesystem::path("/home/ann/Hoplark.exe");
  // The process id the start reports when it succeeds.
  IoResult<std::uint32_t> started = 77;
  std::vector<std::string> starts;

  std::optional<std::filesystem::path> installed_exe() override { return installed; }
  IoResult<std::filesystem::path> own_exe() override { return own; }
  IoResult<std::uint32_t> start(const std::filesystem::path& program,
                                const std::filesystem::path::string_type& line) override {
    // Records the program and its command line joined by " | ".
    starts.push_back(program.string() + " | " + std::filesystem::path(line).string());
    return started;
  }
};

TEST(StartPairProcessTest, ItStartsTheInstalledCopyOrThisOneWithTheQuotedPath) {
  struct Case {
    std::string what;
    std::function<void(FakePairStart&)> setup;
    std::vector<std::string> starts;
    std::string log_line;
  };
  const std::string installed = "/opt/Program Files/Hoplark/Hoplark.exe";
  // The installed copy wins; without it, this exe is started. The path is quoted on the command
  // line, so a path with spaces stays one argument. If this exe's path cannot be read, nothing
  // starts.
  const Case cases[] = {
      {"the installed copy",
       [&](auto& s) { s.installed = installed; },
       {installed + " | \"" + installed + "\" --pair"},
       "pair a phone: --pair started (pid 77)"},
      {"this copy",
       [](auto&) {},
       {"/home/ann/Hoplark.exe | \"/home/ann/Hoplark.exe\" --pair"},
       "pair a phone: --pair started (pid 77)"},
      {"no path at all",
       [](auto& s) {
         s.own = std::unexpected(IoError::with_message(IoErrorKind::InvalidData, "the exe's path is not text"));
       },
       {},
       "pair a phone: this exe's path could not be read (the exe's path is not text)"},
      {"the start fails",
       [](auto& s) { s.started = std::unexpected(IoError::with_message(IoErrorKind::Other, "no memory")); },
       {"/home/ann/Hoplark.exe | \"/home/ann/Hoplark.exe\" --pair"},
       "pair a phone: --pair could not be started (no memory)"},
  };
  for (const auto& c : cases) {
    FakePairStart system;
    c.setup(system);
    SharedLog log;
    start_pair_process(system, log.sink());
    EXPECT_EQ(system.starts, c.starts) << c.what;
    EXPECT_THAT(log.lines(), ElementsAre(c.log_line)) << c.what;
  }
}

}  // namespace
}  // namespace hoplark::host
