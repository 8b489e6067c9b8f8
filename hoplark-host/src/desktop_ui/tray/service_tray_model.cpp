/*
 * Drives the service's tray without Windows. ServiceTray takes each loop event and acts through
 * ServiceTrayPort, reading the service's last status from a shared StatusSlot that
 * run_service_watch fills and empties on another thread. Opening the menu builds the entries from
 * a copy of that status and shows them. The chosen action then becomes a port call, a control
 * request whose outcome request_outcome turns into a log line and an optional box, or the end of
 * the loop. Settings are read once into TraySettings and written back through save() whenever a
 * flag changes.
 */
#include "tray/service_tray_model.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "control/control_core.h"

namespace hoplark::host {

// The Records store reads the settings and is then moved into the result, so the same store later
// serves every save().
TraySettings load_tray_settings(const IoResult<std::filesystem::path>& folder, std::shared_ptr<const Sealer> sealer,
                                const LogSink& log) {
  if (!folder) {
    log(fmt::format("no folder for the tray's settings ({})", folder.error().to_string()));
    // An empty store and default-constructed Settings: save() will pass a null store from then on.
    return {};
  }
  Records store(*folder, std::move(sealer));
  auto settings = load_settings(store, log);
  return TraySettings{std::move(store), settings};
}

// Maps the three kinds of answer onto a log line and an optional box. No answer always boxes the
// fixed not-running text, whatever the error said. Done boxes nothing. Refused boxes the service's
// own reason. Example: a Remove that the service refuses with reason R logs "control: <kind>
// refused: R" and shows R.
RequestOutcome request_outcome(const Request& request, const std::expected<Response, std::string>& answer) {
  const auto name = request_kind_name(request);
  if (!answer) {
    return {fmt::format("control: {} not answered: {}", name, answer.error()), std::string(kServiceNotRunningText)};
  }
  if (std::holds_alternative<Response::Done>(answer->value)) return {fmt::format("control: {} done", name), {}};
  if (const auto* refused = std::get_if<Response::Refused>(&answer->value)) {
    return {fmt::format("control: {} refused: {}", name, refused->reason), refused->reason};
  }
  // Any other response variant is only logged, with its text, and shows no box.
  return {fmt::format("control: {} answered with {}, which it never is", name, log_text(*answer)), {}};
}

ServiceTray::ServiceTray(ServiceTrayPort& port, LogSink log, TraySettings settings, std::shared_ptr<StatusSlot> slot)
    : port_(port), log_(std::move(log)), settings_(std::move(settings)), slot_(std::move(slot)) {}

// Returns false only for Quit, or when tray_menu returns false because HideIcon or Quit was
// chosen. Events this tray has no use for are accepted and change nothing.
bool ServiceTray::handle(const AppEvent& event) {
  switch (event.kind) {
    case AppEventKind::StateChanged:
      state_changed();
      return true;
    case AppEventKind::SecondLaunch:
      port_.start_pair_process();
      return true;
    case AppEventKind::TrayMenu:
      return tray_menu(event.x, event.y);
    // The icon is added again, as the notification area is new after the taskbar is recreated.
    case AppEventKind::TaskbarCreated:
      port_.add_icon();
      return true;
    case AppEventKind::ThemeChanged:
      port_.refresh_theme();
      return true;
    case AppEventKind::Quit:
      return false;
    case AppEventKind::PowerChanged:
    case AppEventKind::NewCode:
    case AppEventKind::CodeExpired:
    case AppEventKind::ClosePairing:
    case AppEventKind::DpiChanged:
      return true;
  }
  // Reached only for a kind value outside the enumerators; the loop goes on.
  return true;
}

// The icon follows every status change, including the slot being emptied (no status shows as
// disconnected). The first-start pairing is decided at most once per run, latched by status_seen_,
// and at most once across runs through the saved first_pairing_shown flag.
void ServiceTray::state_changed() {
  const auto status = copy_status_view(*slot_);
  const bool connected = status && status->in_session;
  // Only a change reaches the port, so a repeated status does not redraw the icon.
  if (connected != port_.icon_connected()) port_.set_icon_connected(connected);
  // With no status yet (service not reached), the decision stays open for a later status.
  if (!status || status_seen_) return;
  // Outside the console session the service answers a reduced status that
  // lists no phone even when some are paired: the decision waits for a status
  // seen from the console.
  if (!port_.in_console_session()) return;
  status_seen_ = true;
  // A status listing any phone, or a flag already set, ends the decision without pairing.
  if (!status->phones.empty() || settings_.settings.first_pairing_shown) return;
  settings_.settings.first_pairing_shown = true;
  // The flag is saved before the pair process starts, so a later run does not start it again even
  // if this pairing is left unfinished.
  save();
  log_("the first start with no phone paired: starting the pairing");
  port_.start_pair_process();
}

// `names` is false when the installed exe's path is unknown. The same value sets the checkbox and
// is handed to act, so a click switches to the opposite of what the menu showed. The status copied
// before the menu opened is also what KeepReachable flips.
bool ServiceTray::tray_menu(std::int32_t x, std::int32_t y) {
  const auto status = copy_status_view(*slot_);
  bool names = false;
  if (auto exe = port_.installed_exe_text()) names = port_.run_value_names(*exe);
  const auto items = service_tray_menu(status, port_.open_at_login_state(names));
  const auto chosen = port_.show_menu(items, x, y);
  // Clicks on the icon while the menu was open must not open it again.
  state::remove_window_events([](const AppEvent& e) { return e.kind == AppEventKind::TrayMenu; });
  // A dismissed menu keeps the loop running.
  if (!chosen) return true;
  return act(*chosen, status, names);
}

// Returns false for HideIcon and Quit, which handle passes on to end the loop; every other action
// returns true.
bool ServiceTray::act(const TrayAction& action, const std::optional<StatusView>& status, bool run_value_names_exe) {
  using Kind = TrayAction::Kind;
  switch (action.kind) {
    case Kind::Disconnect:
      send_service_request(Request{Request::Disconnect{}});
      return true;
    case Kind::PairPhone:
      port_.start_pair_process();
      return true;
    case Kind::Remove:
      send_service_request(Request{Request::Remove{action.id}});
      return true;
    case Kind::KeepReachable:
      // The current value is needed to send its opposite; without a status nothing is sent.
      if (status) send_service_request(Request{Request::KeepReachable{!status->keep_reachable}});
      return true;
    case Kind::OpenAtLogin:
      // Example: the menu showed the box checked (names true), so on is false and the Run value is
      // deleted.
      switch_open_at_login(!run_value_names_exe);
      return true;
    case Kind::HideIcon:
    case Kind::Quit:
      return false;
  }
  return true;
}

// The Run value is written with the installed copy's path, not this process's own path.
void ServiceTray::switch_open_at_login(bool on) {
  settings_.settings.open_at_login = on;
  save();
  auto exe = port_.installed_exe_text();
  if (!exe) {
    log_("could not change open at login: no installed exe");
    return;
  }
  if (auto written = port_.write_run_value(on, *exe); !written) {
    log_(fmt::format("could not change open at login ({})", describe(written.error().kind())));
    return;
  }
  log_(on ? "open at login: on" : "open at login: off");
}

void ServiceTray::save() {
  // A store that was never opened is passed as null.
  save_settings(settings_.store ? &*settings_.store : nullptr, settings_.settings, log_);
}

// Every failure, of the connect or of the request, becomes error text in `answer`, so
// request_outcome sees one shape.
void ServiceTray::send_service_request(const Request& request) {
  // Each branch below overwrites this default value.
  std::expected<Response, std::string> answer;
  {
    auto client = port_.connect();
    if (!client) {
      answer = std::unexpected(client.error().to_string());
    } else if (auto response = client->request(request)) {
      answer = std::move(*response);
    } else {
      answer = std::unexpected(response.error().to_string());
    }
  }  // The connection is released before any box blocks the thread.
  auto outcome = request_outcome(request, answer);
  log_(outcome.log_line);
  if (outcome.box) port_.info_box(*outcome.box);
}

// note logs a failure only when its text differs from the last one logged. A successful connect
// clears the last failure, so the same failure after a working watch is logged again. Example: two
// failed connects with the same error log once; a watch that then runs and ends, followed by that
// same connect error, logs the error again.
void run_service_watch(StatusSlot& slot, const LogSink& log, const ServiceWatchHooks& hooks) {
  std::optional<std::string> last_failure;
  auto note = [&](std::string text) {
    if (text != last_failure) log(fmt::format("control: {}", text));
    last_failure = std::move(text);
  };
  // do-while: one round always runs before pause is first asked.
  do {
    auto client = hooks.connect();
    if (!client) {
      note(client.error().to_string());
    } else {
      log("control: watching the service");
      last_failure.reset();
      auto ended = hooks.watch(std::move(*client), slot);
      note(fmt::format("the service's pipe ended ({})", describe(ended.kind())));
    }
    // The tray is told only when a status was actually dropped, so repeated failed connects post
    // nothing.
    bool held = false;
    {
      std::lock_guard lock(slot.mu);
      held = slot.view.has_value();
      slot.view.reset();
    }
    if (held) hooks.tell();
  } while (hooks.pause(kWatchRetryPause));
}

// The characters of " --pair" are widened one at a time to the path's native character type. They
// are plain ASCII, so no conversion is needed. Example: C:\Apps\h.exe gives "C:\Apps\h.exe"
// --pair.
std::filesystem::path::string_type pair_command_line(const std::filesystem::path& program) {
  using Char = std::filesystem::path::value_type;
  std::filesystem::path::string_type line;
  line += Char('"');
  line += program.native();
  line += Char('"');
  for (char c : std::string_view(" --pair")) line += Char(c);
  return line;
}

// Prefers the installed copy and falls back to this process's own exe. Every failure is only
// logged.
void start_pair_process(PairStartSystem& system, const LogSink& log) {
  auto program = system.installed_exe();
  if (!program) {
    auto own = system.own_exe();
    if (!own) {
      log(fmt::format("pair a phone: this exe's path could not be read ({})", own.error().to_string()));
      return;
    }
    program = std::move(*own);
  }
  auto started = system.start(*program, pair_command_line(*program));
  if (!started) {
    log(fmt::format("pair a phone: --pair could not be started ({})", started.error().to_string()));
    return;
  }
  // Only the process id is logged; nothing about the started process is kept.
  log(fmt::format("pair a phone: --pair started (pid {})", *started));
}

}  // namespace hoplark::host
