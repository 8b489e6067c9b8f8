// The standalone host's user-interface side: what its loop does with each
// window event, the menu's actions on the in-process core, the pairing
// window as the host drives it, the settings, and quitting in order. The
// windows themselves sit behind `HostScreen`, which the Windows app gives
// and tests fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/runtime.h"
#include "pairing/pairing_model.h"
#include "service/keep_awake.h"
#include "standalone_host/standalone_host.h"
#include "state/settings.h"
#include "tray/tray_menu.h"
#include "windowing/window_events.h"

namespace hoplark::host {

// A pairing link to show and how long it stays valid. The link is a secret
// until it expires: it is wiped when dropped.
struct PairingCode {
  std::string link;
  std::chrono::nanoseconds lifetime{0};

  PairingCode(std::string link_text, std::chrono::nanoseconds life) : link(std::move(link_text)), lifetime(life) {}
  PairingCode(PairingCode&& o) noexcept;
  PairingCode& operator=(PairingCode&& o) noexcept;
  PairingCode(const PairingCode&) = delete;
  ~PairingCode();
};

// A lifetime as the pairing window takes it; a negative one is none.
CodeLifetime code_lifetime(std::chrono::nanoseconds lifetime);

// What opening the pairing window gave.
struct PairingOpened {
  enum class Kind { Shown, Unprotected, Failed };
  Kind kind = Kind::Shown;
  std::uint32_t error = 0;  // Failed: the Windows error as an HRESULT
};

// The standalone host's windows, icon, menu, registry and message boxes.
class HostScreen {
 public:
  virtual ~HostScreen() = default;

  virtual bool icon_connected() const = 0;
  // Sets the icon's connected flag, draws it anew and tells the notification
  // area when the icon is in it.
  virtual void set_icon_connected(bool connected) = 0;
  virtual void add_icon() = 0;
  // Reads the taskbar's theme again and redraws the icon when it changed.
  virtual void theme_changed() = 0;
  // Takes the icon out of the notification area when it is there.
  virtual void remove_icon() = 0;

  // Shows the menu at (x, y) and returns once it closed.
  virtual std::optional<TrayAction> show_menu(const std::vector<MenuItem>& items, std::int32_t x, std::int32_t y) = 0;

  virtual bool open_at_login_is_set() = 0;
  // 1 or 2 for a set Run value, by the Task Manager's switch.
  virtual OpenAtLoginState open_at_login_state(bool is_set) = 0;
  virtual IoResult<void> set_open_at_login(bool on) = 0;

  virtual bool pairing_open() const = 0;
  // Opens the pairing window out of screen captures; Unprotected when the
  // system would not hide it, in which case no window stays open.
  virtual PairingOpened open_pairing(const PairingCode& code) = 0;
  virtual void show_code(const PairingCode& code) = 0;
  virtual void bring_pairing_to_front() = 0;
  virtual void show_expired() = 0;
  virtual void apply_pairing_dpi(std::uint32_t dpi, ScreenRect rect) = 0;
  virtual void close_pairing() = 0;

  // "Hoplark can't show the pairing code safely on this PC."
  virtual void unsafe_code_message() = 0;
  // No goodbye runs at the Windows session's end after this.
  virtual void drop_session_end_hook() = 0;
};

struct HostAppParts {
  Runtime* runtime = nullptr;
  std::unique_ptr<KeepAwake> keep_awake;
  std::optional<Records> records;  // the user's folder, for settings.json
  LogSink log;
  std::shared_ptr<AppShared> shared;
  HostScreen* screen = nullptr;
  Settings settings;
};

class HostApp {
 public:
  explicit HostApp(HostAppParts parts);
  HostApp(const HostApp&) = delete;
  HostApp& operator=(const HostApp&) = delete;

  // Acts on one event of the loop; false once the app has quit.
  bool handle(const AppEvent& event);
  // After GetMessageW gave 0 or less: quits when that has not happened yet.
  void end();

  void state_changed();
  void menu(std::int32_t x, std::int32_t y);
  void open_pairing_window();
  void close_pairing_window();
  std::optional<PairingCode> new_pairing_code();
  void save_settings();
  // Stops everything in order; later events are not acted on.
  void quit();

  bool quit_done() const { return quit_; }
  const Settings& settings() const { return settings_; }
  const KeepAwake& keep_awake() const { return *keep_awake_; }

 private:
  void act(const TrayAction& action, bool open_at_login_set);

  Runtime* runtime_;
  std::unique_ptr<KeepAwake> keep_awake_;
  std::optional<Records> records_;
  LogSink log_;
  std::shared_ptr<AppShared> shared_;
  HostScreen* screen_;
  Settings settings_;
  std::optional<std::string> last_connected_;
  bool taking_phones_seen_ = false;
  bool quit_ = false;
};

}  // namespace hoplark::host
