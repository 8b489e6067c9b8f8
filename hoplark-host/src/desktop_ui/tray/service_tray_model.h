// The service's tray without Windows: what it does with each event of its
// loop (the icon's state, the first-start pairing, the menu's actions as
// control requests), the watch that follows the service and reconnects, and
// the start of --pair. The Windows calls sit behind small interfaces that
// tray/win/service_tray.cpp implements and the tests fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "control/control_client.h"
#include "state/records.h"
#include "state/settings.h"
#include "tray/tray_menu.h"
#include "windowing/window_events.h"

namespace hoplark::host {

inline constexpr std::string_view kServiceNotRunningText = "Hoplark's service is not running.";
inline constexpr std::chrono::seconds kWatchRetryPause{2};

// What the tray's loop asks of Windows.
class ServiceTrayPort {
 public:
  virtual ~ServiceTrayPort() = default;
  virtual bool icon_connected() const = 0;
  // Stores a changed flag, redraws the icon and tells the notification area.
  virtual void set_icon_connected(bool connected) = 0;
  virtual void add_icon() = 0;
  // Reads the taskbar's theme again; redraws only when it changed.
  virtual void refresh_theme() = 0;
  // Whether this tray runs in the console session: elsewhere the service
  // answers a reduced status that never lists a phone.
  virtual bool in_console_session() = 0;
  // The installed copy's path as text; none when it cannot be had or is not text.
  virtual std::optional<std::string> installed_exe_text() = 0;
  virtual bool run_value_names(std::string_view exe_path) = 0;
  virtual OpenAtLoginState open_at_login_state(bool run_value_names_exe) = 0;
  virtual IoResult<void> write_run_value(bool on, std::string_view exe_path) = 0;
  // The popup menu at (x, y); none when it was dismissed.
  virtual std::optional<TrayAction> show_menu(const std::vector<MenuItem>& items, std::int32_t x, std::int32_t y) = 0;
  virtual std::expected<ControlClient, ClientError> connect() = 0;
  // A modal box owned by the tray window.
  virtual void info_box(std::string_view text) = 0;
  virtual void start_pair_process() = 0;
};

// The tray's settings store and what it read at start. Without a folder for
// them the defaults are used and nothing is ever saved.
struct TraySettings {
  std::optional<Records> store;
  Settings settings;
};
TraySettings load_tray_settings(const IoResult<std::filesystem::path>& folder, std::shared_ptr<const Sealer> sealer,
                                const LogSink& log);

// What the tray logs and shows for a request's outcome; the error is the text
// of a failed connect or of a request that got no answer.
struct RequestOutcome {
  std::string log_line;
  std::optional<std::string> box;
};
RequestOutcome request_outcome(const Request& request, const std::expected<Response, std::string>& answer);

// What the UI thread keeps while the tray runs.
class ServiceTray {
 public:
  ServiceTray(ServiceTrayPort& port, LogSink log, TraySettings settings, std::shared_ptr<StatusSlot> slot);

  // Acts on one event of the loop; false when the tray ends.
  bool handle(const AppEvent& event);

  // Asks the service, logs the outcome, shows a box for a refusal or a failure.
  void send_service_request(const Request& request);

  const Settings& settings() const { return settings_.settings; }
  bool status_seen() const { return status_seen_; }

 private:
  void state_changed();
  bool tray_menu(std::int32_t x, std::int32_t y);
  bool act(const TrayAction& action, const std::optional<StatusView>& status, bool run_value_names_exe);
  void switch_open_at_login(bool on);
  void save();

  ServiceTrayPort& port_;
  LogSink log_;
  TraySettings settings_;
  std::shared_ptr<StatusSlot> slot_;
  bool status_seen_ = false;
};

// The watch thread's hooks: a connection to the service, the watch over it
// (which stores each status and tells the tray window), the post that tells
// the window the slot was emptied, and the pause between rounds, which says
// whether to go on (the tray's own pause always does).
struct ServiceWatchHooks {
  std::function<std::expected<ControlClient, ClientError>()> connect;
  std::function<IoError(ControlClient, StatusSlot&)> watch;
  std::function<void()> tell;
  std::function<bool(std::chrono::seconds)> pause;
};

// Follows the service for as long as the pause goes on: each failure is
// logged once until another one comes, and the slot is emptied whenever a
// watch ends or cannot start.
void run_service_watch(StatusSlot& slot, const LogSink& log, const ServiceWatchHooks& hooks);

// Where --pair comes from and how a process is started.
class PairStartSystem {
 public:
  virtual ~PairStartSystem() = default;
  // The installed copy under Program Files when its attributes can be read.
  virtual std::optional<std::filesystem::path> installed_exe() = 0;
  virtual IoResult<std::filesystem::path> own_exe() = 0;
  // Starts `program` with `command_line` and waits for nothing: its process id.
  virtual IoResult<std::uint32_t> start(const std::filesystem::path& program,
                                        const std::filesystem::path::string_type& command_line) = 0;
};

// The command line of --pair: the program's full path in double quotes, so
// that a path with spaces is never split into another program's name.
std::filesystem::path::string_type pair_command_line(const std::filesystem::path& program);

void start_pair_process(PairStartSystem& system, const LogSink& log);

}  // namespace hoplark::host
