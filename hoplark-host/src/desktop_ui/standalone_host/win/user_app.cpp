/*
 * Runs the app a user starts. When a service is installed it shows the service's tray; otherwise
 * it claims the single instance, opens the log in the local app-data folder, loads settings, and
 * makes a runtime, a host window and a tray window with its icon, all handed to HostApp, which
 * handles each window event. The core starts on its own thread and reports through AppShared,
 * whose notify tells the tray window. A failure before the loop releases what was made and shows a
 * tray whose menu only quits.
 */
#include "standalone_host/win/user_app.h"

#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.h"
#include "control/win/service_queries.h"
#include "engine/win/in_process_engine.h"
#include "files/folders.h"
#include "service/keep_awake.h"
#include "service/win/service_main.h"
#include "standalone_host/host_app.h"
#include "standalone_host/win/pairing_screen.h"
#include "state/state.h"
#include "tray/tray_menu.h"
#include "tray/win/open_at_login.h"
#include "tray/win/service_tray.h"
#include "tray/win/tray_icon.h"
#include "tray/win/tray_menu.h"
#include "windowing/win/app_windows.h"

namespace hoplark::host::win {

namespace {

constexpr std::string_view kHostMutex = "Local\\Hoplark.Host";
constexpr std::string_view kHostClass = "HoplarkHost";
constexpr wchar_t kHostClassWide[] = L"HoplarkHost";

// The error's Windows code as an HRESULT, or E_FAIL when the error carries none; the start-failure
// lines print it in hex.
std::uint32_t hresult_of(const Error& error) {
  if (auto code = error.code()) return hresult_from_windows_error(*code);
  return 0x80004005;  // E_FAIL
}

// The standalone host's windows as its loop drives them.
class WindowsHostScreen final : public HostScreen {
 public:
  WindowsHostScreen(HWND tray_window, TrayIcon& icon) : tray_window_(tray_window), icon_(&icon) {}

  bool icon_connected() const override { return icon_ != nullptr && icon_->connected(); }
  void set_icon_connected(bool connected) override {
    if (icon_ != nullptr) icon_->set_connected(connected);
  }
  void add_icon() override {
    if (icon_ != nullptr) icon_->add();
  }
  void theme_changed() override {
    if (icon_ != nullptr) icon_->set_light(taskbar_uses_light_theme());
  }
  // Every icon call is skipped on a null icon; this one also skips an icon never added, and
  // deletes it straight through the shell.
  void remove_icon() override {
    if (icon_ == nullptr || !icon_->added()) return;
    NOTIFYICONDATAW data = icon_->notify_data();
    Shell_NotifyIconW(NIM_DELETE, &data);
  }

  std::optional<TrayAction> show_menu(const std::vector<MenuItem>& items, std::int32_t x, std::int32_t y) override {
    return show_tray_menu(tray_window_, items, x, y);
  }
  bool open_at_login_is_set() override { return win::open_at_login_is_set(); }
  OpenAtLoginState open_at_login_state(bool is_set) override { return win::open_at_login_state(is_set); }
  IoResult<void> set_open_at_login(bool on) override { return win::set_open_at_login(on); }

  bool pairing_open() const override { return pairing_.is_open(); }
  PairingOpened open_pairing(const PairingCode& code) override { return pairing_.open(code); }
  void show_code(const PairingCode& code) override { pairing_.show_code(code); }
  void bring_pairing_to_front() override { pairing_.bring_to_front(); }
  void show_expired() override { pairing_.show_expired(); }
  void apply_pairing_dpi(std::uint32_t dpi, ScreenRect rect) override { pairing_.apply_dpi(dpi, rect); }
  void close_pairing() override { pairing_.close(); }

  void unsafe_code_message() override { show_unsafe_code_message(); }
  // An empty hook replaces the session-end goodbye that run_standalone_host set.
  void drop_session_end_hook() override { set_session_end_hook({}); }

 private:
  HWND tray_window_;
  TrayIcon* icon_;
  PairingScreen pairing_;
};

}  // namespace

EngineFactory make_in_process_engine(LogSink log) {
  // The Phone is not looked at: each session gets a fresh in-process engine logging to the same
  // sink.
  return [log = std::move(log)](const Phone&) -> std::unique_ptr<Engine> { return new_in_process_screen_engine(log); };
}

void run_failed_tray(const LogSink& log, std::string_view reason) {
  log(fmt::format("Hoplark could not start: {}", reason));
  auto tray = create_tray_window();
  // Without a tray window nothing is shown and the call returns at once.
  if (!tray) return;
  std::optional<TrayIcon> icon;
  icon.emplace(tray->get(), log);
  icon->add();
  run_window_event_loop([&](const AppEvent& event) {
    switch (event.kind) {
      case AppEventKind::TrayMenu: {
        // Built for the failed start state with no status, so the menu tells of the failure.
        const auto items = tray_menu(std::nullopt, kStartFailed, {}, false, 0);
        const auto chosen = show_tray_menu(tray->get(), items, event.x, event.y);
        // The menu call blocks; tray clicks queued while it was up are dropped, so they do not
        // reopen it at once.
        state::remove_window_events([](const AppEvent& e) { return e.kind == AppEventKind::TrayMenu; });
        // Only choosing Quit ends the loop; dismissing the menu or choosing anything else keeps
        // the tray up.
        return !(chosen && chosen->kind == TrayAction::Kind::Quit);
      }
      case AppEventKind::TaskbarCreated:
        icon->add();
        return true;
      case AppEventKind::ThemeChanged:
        icon->set_light(taskbar_uses_light_theme());
        return true;
      case AppEventKind::Quit:
        return false;
      default:
        return true;
    }
  });
  icon.reset();
}

namespace {

// The app's log in its folder; one that drops its lines where there is no
// folder or the file cannot be opened.
LogSink open_app_log(const IoResult<std::filesystem::path>& folder) {
  if (folder) {
    if (auto opened = open_log_sink(*folder / "hoplark.log", kLogLimit)) return std::move(*opened);
  }
  return LogSink::dropping();
}

// Starts the standalone host's core on thread "hoplark-start" (its outcome
// lands in `shared`); an unstarted thread, the start marked failed, when no
// thread can be had.
std::thread start_in_background(const std::filesystem::path& folder, std::shared_ptr<const Sealer> sealer,
                                const std::shared_ptr<AppShared>& shared, const LogSink& log, Runtime& runtime) {
  // The link's own lines (port mapping's outcome) go to the app's log.
  link::LinkSettings link_settings;
  // The sink is copied into the lambda, so the link can still log after this function returns.
  link_settings.log = [log](std::string_view line) { log(line); };
  StandaloneStart start{folder,
                        std::move(sealer),
                        shared,
                        log,
                        &runtime,
                        link::make_link_binder(std::move(link_settings)),
                        make_in_process_engine(log),
                        computer_name()};
  // std::thread throws std::system_error when no thread can be made; the empty thread returned is
  // not joinable, so the join after the loop is skipped.
  try {
    return std::thread([start = std::move(start)]() mutable {
      set_thread_name("hoplark-start");
      start_standalone_host(std::move(start));
    });
  } catch (const std::system_error& e) {
    log(fmt::format("Hoplark could not start: no thread to start on ({})", e.what()));
    shared->set_start_state(kStartFailed);
    return {};
  }
}

// The standalone host in the user's `folder`: its stored state, runtime and
// windows, the core started beside them, then the windows' loop.
int run_standalone_host(const std::filesystem::path& folder, const LogSink& log) {
  using namespace std::chrono_literals;
  const auto sealer = system_sealer();
  // Held in an optional so a failure can release it before the failed tray runs, or so it can be
  // moved into the app's parts.
  std::optional<Records> records;
  records.emplace(folder, sealer);
  const Settings settings = load_settings(*records, log);

  std::optional<Runtime> runtime;
  try {
    runtime.emplace(2);
    runtime->set_end_report([log](std::string_view line) { log(line); });
  } catch (const std::system_error& e) {
    // Releases the stored state before the failed tray, which runs until the user quits.
    records.reset();
    run_failed_tray(log, fmt::format("no runtime ({})", e.what()));
    return 1;
  }

  auto keep_awake = std::make_unique<KeepAwake>(settings.keep_reachable, log);
  keep_awake->setting = settings.keep_reachable;

  // What an early failure releases before the failed-start tray shows.
  auto release = [&] {
    // Releases in the reverse order of making: the keep-awake, then the runtime after
    // shutdown(1s), then the records.
    keep_awake.reset();
    runtime->shutdown(1s);
    runtime.reset();
    records.reset();
  };
  // Its class is the one run_user_app passes to claim_or_hand_over, so a later launch in the
  // session can find this instance.
  auto host_window = create_host_window(kHostClassWide);
  if (!host_window) {
    release();
    run_failed_tray(log, fmt::format("no window for a second launch ({:#010x})", hresult_of(host_window.error())));
    return 1;
  }
  auto tray_window = create_tray_window();
  if (!tray_window) {
    // Replacing the window with the error drops the host window before release runs.
    host_window = std::unexpected(tray_window.error());
    release();
    run_failed_tray(log, fmt::format("no window for the tray ({:#010x})", hresult_of(tray_window.error())));
    return 1;
  }
  const HWND tray = tray_window->get();

  std::optional<TrayIcon> icon;
  icon.emplace(tray, log);
  icon->add();

  // AppShared calls this after releasing its lock, from whichever thread set the state; the
  // notice's result is ignored.
  auto shared = std::make_shared<AppShared>([tray] { (void)notify_state_changed(tray); });

  // The screen borrows the tray window and the icon, and the app borrows the screen, so all of
  // them must stay on this frame until the loop ends.
  WindowsHostScreen screen(tray, *icon);
  HostAppParts parts;
  parts.runtime = &*runtime;
  parts.keep_awake = std::move(keep_awake);
  parts.records = std::move(records);
  parts.log = log;
  parts.shared = shared;
  parts.screen = &screen;
  parts.settings = settings;
  HostApp app(std::move(parts));

  // Started only once the app exists, so every change the start reports reaches a tray with a
  // handler behind it.
  std::thread start_thread = start_in_background(folder, sealer, shared, log, *runtime);
  // Captures the runtime by pointer; the runtime lives until this function returns.
  set_session_end_hook([rt = &*runtime, log, shared] { say_goodbye_at_session_end(*rt, *shared, log); });

  // When the loop returns false, app.end() runs before the start thread is joined.
  if (!run_window_event_loop([&](const AppEvent& event) { return app.handle(event); })) app.end();

  // The runtime's shutdown in the quit ended every wait of the start thread.
  if (start_thread.joinable()) start_thread.join();
  icon.reset();
  return 0;
}

}  // namespace

int run_user_app(bool per_monitor_dpi) {
  // An installed service takes over: its tray runs and nothing of the standalone host starts.
  if (service_is_installed()) return run_service_tray(per_monitor_dpi);

  auto folder = local_app_data_dir();
  const LogSink log = open_app_log(folder);

  // A value means this process must not run the host, and it ends with that code.
  if (auto ended =
          claim_or_hand_over(log, kHostMutex, kHostClass, "another Hoplark is starting in this session: this one ends"))
    return *ended;

  // Logged before the folder is checked, so with no folder this line goes to the dropping log.
  log(fmt::format("Hoplark 0.1.0 starting: Per-Monitor v2 {}, pairing file {}", per_monitor_dpi ? "on" : "OFF",
                  "none"));
  if (!folder) {
    run_failed_tray(log, fmt::format("no folder for Hoplark ({})", folder.error().message()));
    return 1;
  }
  return run_standalone_host(*folder, log);
}

}  // namespace hoplark::host::win
