// The service's tray on Windows: its start (log, one instance, settings,
// windows, icon, watch thread), the message loop that hands each event to
// ServiceTray, and the Windows calls behind its port.
#include "tray/win/service_tray.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/win/handles.h"
#include "control/control_client.h"
#include "control/win/control_client.h"
#include "control/win/service_queries.h"
#include "files/folders.h"
#include "files/win/folders.h"
#include "state/records.h"
#include "tray/service_tray_model.h"
#include "tray/win/open_at_login.h"
#include "tray/win/tray_icon.h"
#include "tray/win/tray_menu.h"
#include "windowing/tray_log.h"
#include "windowing/win/app_windows.h"

namespace hoplark::host::win {

namespace {

using hoplark::win::utf8_of;
using hoplark::win::wide_of;

constexpr char kTrayMutex[] = "Local\\Hoplark.Tray";
// Both constants must name the same class: the narrow one is passed to claim_or_hand_over and the
// wide one creates the host window.
constexpr char kHostClass[] = "HoplarkServiceTray";
constexpr wchar_t kHostClassWide[] = L"HoplarkServiceTray";

class WindowsPairStart final : public PairStartSystem {
 public:
  // The installed path counts only when its attributes can be read; otherwise start_pair_process
  // falls back to this process's own exe.
  std::optional<std::filesystem::path> installed_exe() override {
    auto path = installed_exe_path();
    if (!path || GetFileAttributesW(path->c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return std::move(*path);
  }
  IoResult<std::filesystem::path> own_exe() override {
    auto text = exe_path_text();
    if (!text) return std::unexpected(text.error());
    return std::filesystem::path(wide_of(*text));
  }
  // The command line is copied because CreateProcessW requires a writable buffer for it.
  IoResult<std::uint32_t> start(const std::filesystem::path& program, const std::wstring& command_line) override {
    // The program is named in full, so Windows never searches for it; the
    // command line only gives it its arguments.
    std::wstring line = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
      return std::unexpected(IoError::from_windows(GetLastError()));
    }
    // Both handles are closed at once: the child runs on unwaited, and only its id is reported.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<std::uint32_t>(process.dwProcessId);
  }
};

class WindowsTrayPort final : public ServiceTrayPort {
 public:
  WindowsTrayPort(HWND tray_window, TrayIcon& icon, LogSink log)
      : window_(tray_window), icon_(icon), log_(std::move(log)) {}

  bool icon_connected() const override { return icon_.connected(); }
  void set_icon_connected(bool connected) override { icon_.set_connected(connected); }
  void add_icon() override { icon_.add(); }
  void refresh_theme() override { icon_.set_light(taskbar_uses_light_theme()); }
  // A failed session lookup counts as not the console, which leaves the first-start decision
  // waiting.
  bool in_console_session() override {
    DWORD session = 0;
    return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == WTSGetActiveConsoleSessionId();
  }
  std::optional<std::string> installed_exe_text() override {
    auto path = installed_exe_path();
    if (!path) return std::nullopt;
    return utf8_of(path->native());
  }
  bool run_value_names(std::string_view exe_path) override { return win::run_value_names(exe_path); }
  OpenAtLoginState open_at_login_state(bool run_value_names_exe) override {
    return win::open_at_login_state(run_value_names_exe);
  }
  IoResult<void> write_run_value(bool on, std::string_view exe_path) override {
    return win::write_run_value(on, exe_path);
  }
  std::optional<TrayAction> show_menu(const std::vector<MenuItem>& items, std::int32_t x, std::int32_t y) override {
    return show_tray_menu(window_, items, x, y);
  }
  std::expected<ControlClient, ClientError> connect() override { return ControlClient::connect(); }
  void info_box(std::string_view text) override { win::info_box(window_, text); }
  // A fresh WindowsPairStart is made for each start, as it holds no state.
  void start_pair_process() override {
    WindowsPairStart system;
    host::start_pair_process(system, log_);
  }

 private:
  HWND window_;
  TrayIcon& icon_;
  LogSink log_;
};

// The body of hoplark-watch: it holds its own copies and outlives the tray.
void watch_service(std::shared_ptr<StatusSlot> slot, LogSink log, HWND tray_window) {
  // The pause always returns true, so the watch thread loops for the life of the process. tell
  // posts kStateChangedMessage so the UI thread reads the emptied slot.
  ServiceWatchHooks hooks{
      .connect = [] { return ControlClient::connect(); },
      .watch = [tray_window](ControlClient client,
                             StatusSlot& s) { return watch_for_window(std::move(client), s, tray_window); },
      .tell = [tray_window] { PostMessageW(tray_window, kStateChangedMessage, 0, 0); },
      .pause =
          [](std::chrono::seconds pause) {
            std::this_thread::sleep_for(pause);
            return true;
          },
  };
  run_service_watch(*slot, log, hooks);
}

// The thread owns its own copies of the slot and the log and is detached, never joined.
// std::thread throws std::system_error when no thread can be started, and that error becomes an
// IoError here.
IoResult<void> start_watch_thread(std::shared_ptr<StatusSlot> slot, LogSink log, HWND tray_window) {
  try {
    std::thread([slot = std::move(slot), log = std::move(log), tray_window]() mutable {
      set_thread_name("hoplark-watch");
      watch_service(std::move(slot), std::move(log), tray_window);
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(IoError::with_message(IoErrorKind::Other, e.what()));
  }
}

std::string hresult_text(const Error& error) {
  return hex_code(hresult_from_windows_error(error.code().value_or(0)));
}

// Logs why and gives the process exit code 1.
int start_failure(const LogSink& log, const std::string& why) {
  log(fmt::format("the service's tray could not start: {}", why));
  return 1;
}

// What the tray holds while it runs, released in the reverse order: the icon
// (it leaves the notification area), the tray window, then the host window.
struct TrayWindows {
  // The members are destroyed in reverse declaration order, which gives the release order above.
  HostWindow host;
  TrayWindow tray;
  // A pointer, so the icon can be made once the tray window's handle exists.
  std::unique_ptr<TrayIcon> icon;
};

}  // namespace

// The order matters: claim the session's single instance, read settings, create both windows, add
// the icon, start the watch thread, then run the loop. Returns whatever claim_or_hand_over returns
// when another tray holds the session, 1 on a start failure, and 0 when the loop ends.
int run_service_tray(bool per_monitor_dpi) {
  const LogSink log = open_tray_log();
  if (auto ended = claim_or_hand_over(log, kTrayMutex, kHostClass,
                                      "another of the service's trays is starting in this session: this one ends"))
    return *ended;
  log(fmt::format("Hoplark 0.1.0 starting as the service's tray: Per-Monitor v2 {}", per_monitor_dpi ? "on" : "OFF"));
  auto settings = load_tray_settings(local_app_data_dir(), system_sealer(), log);

  auto host = create_host_window(kHostClassWide);
  if (!host) return start_failure(log, fmt::format("no window for a second launch ({})", hresult_text(host.error())));
  auto tray_window = create_tray_window();
  if (!tray_window) {
    const auto why = fmt::format("no window for the tray ({})", hresult_text(tray_window.error()));
    { HostWindow released = std::move(*host); }
    return start_failure(log, why);
  }
  // Held in an optional so that a failed thread start can release the icon and both windows before
  // the failure is logged.
  std::optional<TrayWindows> windows(TrayWindows{std::move(*host), std::move(*tray_window), nullptr});
  const HWND window = windows->tray.get();
  windows->icon = std::make_unique<TrayIcon>(window, log);
  // The icon is in the notification area before the watch thread can post its first state change.
  windows->icon->add();

  // Shared with the watch thread; that thread's copy keeps the slot alive after this function
  // returns.
  auto slot = std::make_shared<StatusSlot>();
  if (auto started = start_watch_thread(slot, log, window); !started) {
    windows.reset();
    return start_failure(log, fmt::format("no thread to watch the service on ({})", started.error().to_string()));
  }

  // port and tray are declared after windows, so they are destroyed before the icon they refer to.
  WindowsTrayPort port(window, *windows->icon, log);
  ServiceTray tray(port, log, std::move(settings), slot);
  // The loop ends when handle returns false, for Quit or for the menu's HideIcon or Quit.
  run_window_event_loop([&](const AppEvent& event) { return tray.handle(event); });
  log("the tray ends: the service keeps taking phones");
  return 0;
}

void info_box(HWND owner, std::string_view text) {
  const std::wstring wide = wide_of(text);
  // MessageBoxW is modal to the owner and blocks the calling thread until the box is closed;
  // MB_SETFOREGROUND brings it to the front.
  MessageBoxW(owner, wide.c_str(), L"Hoplark", MB_SETFOREGROUND | MB_ICONINFORMATION);
}

}  // namespace hoplark::host::win
