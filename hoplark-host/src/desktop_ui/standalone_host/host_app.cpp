/*
 * Drives the standalone host's user interface from the loop's events. Each event goes through
 * handle, which sends it to the icon, menu, pairing-window or quit steps, working on the shared
 * state and the in-process core. Pairing codes come from the core's current offer or from a new
 * one, and they are turned into links whose secret parts are wiped as soon as the link text
 * exists. Where the shown code saves settings, it does so before applying the change they record.
 * Once quit has run, handle acts on nothing more, so the members that quit releases are not used
 * again.
 */
#include "standalone_host/host_app.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "wire/pairing.h"

namespace hoplark::host {

namespace {

using namespace std::chrono_literals;

constexpr auto kRuntimeShutdownLimit = 1s;

// Builds the link from a full offer, then wipes the secret in both the temporary and the caller's
// copy. The offer passed in has lost its secret once this returns.
std::string link_of(wire::OfferCopy& offer) {
  wire::PairingOffer full{offer.k, offer.s, offer.n, offer.expires};
  std::string link = wire::pairing_link(full);
  secure_wipe(full.s);
  secure_wipe(offer.s);
  return link;
}

}  // namespace

// The moved-from link is cleared, so the secret lives in one object only and the source's
// destructor has nothing left to wipe.
PairingCode::PairingCode(PairingCode&& o) noexcept : link(std::move(o.link)), lifetime(o.lifetime) {
  o.link.clear();
}

PairingCode& PairingCode::operator=(PairingCode&& o) noexcept {
  if (this != &o) {
    // The old link is wiped before it is replaced, because the move assignment would otherwise
    // give its storage up unwiped.
    secure_wipe(link);
    link = std::move(o.link);
    o.link.clear();
    lifetime = o.lifetime;
  }
  return *this;
}

PairingCode::~PairingCode() {
  secure_wipe(link);
}

// Splits a lifetime into whole seconds and the leftover nanoseconds: 90.5 s gives 90 and
// 500000000. A zero or negative lifetime gives the default, empty value.
CodeLifetime code_lifetime(std::chrono::nanoseconds lifetime) {
  if (lifetime <= 0ns) return {};
  const auto seconds = std::chrono::floor<std::chrono::seconds>(lifetime);
  return {static_cast<std::uint64_t>(seconds.count()), static_cast<std::uint32_t>((lifetime - seconds).count())};
}

HostApp::HostApp(HostAppParts parts)
    : runtime_(parts.runtime),
      keep_awake_(std::move(parts.keep_awake)),
      records_(std::move(parts.records)),
      log_(std::move(parts.log)),
      shared_(std::move(parts.shared)),
      screen_(parts.screen),
      settings_(parts.settings) {}

bool HostApp::handle(const AppEvent& event) {
  if (quit_) return false;
  switch (event.kind) {
    case AppEventKind::StateChanged:
      state_changed();
      break;
    case AppEventKind::SecondLaunch:
      open_pairing_window();
      break;
    case AppEventKind::PowerChanged:
      keep_awake_->apply();
      break;
    case AppEventKind::TrayMenu:
      menu(event.x, event.y);
      break;
    case AppEventKind::TaskbarCreated:
      screen_->add_icon();
      break;
    case AppEventKind::ThemeChanged:
      screen_->theme_changed();
      break;
    case AppEventKind::NewCode:
      // A new code is asked of the core even when the pairing window is closed. It is only shown
      // when the window is open.
      if (auto code = new_pairing_code(); code && screen_->pairing_open()) screen_->show_code(*code);
      break;
    case AppEventKind::CodeExpired:
      if (screen_->pairing_open()) screen_->show_expired();
      break;
    case AppEventKind::ClosePairing:
      close_pairing_window();
      break;
    case AppEventKind::DpiChanged:
      if (screen_->pairing_open()) screen_->apply_pairing_dpi(event.dpi, event.rect);
      break;
    case AppEventKind::Quit:
      quit();
      break;
  }
  return !quit_;
}

void HostApp::end() {
  if (!quit_) quit();
}

void HostApp::state_changed() {
  // The view is a copy whose offer carries the secret, so that copy is wiped further down.
  auto view = shared_->view();
  const bool connected = view.status.phone.has_value();
  // The icon is redrawn only when the connected flag actually changes.
  if (connected != screen_->icon_connected()) screen_->set_icon_connected(connected);

  if (view.status.phone) {
    // Only a change of phone id counts, so repeated state events for the same connected phone
    // leave the pairing window alone.
    if (view.status.phone->id != last_connected_) {
      // A phone that connects ends a pairing: the window closes by itself.
      if (screen_->pairing_open()) close_pairing_window();
      last_connected_ = view.status.phone->id;
    }
  } else {
    last_connected_.reset();
  }
  if (view.status.offer) secure_wipe(view.status.offer->s);

  // The rest runs once, on the first state change that finds the core taking phones.
  if (view.start_state != kStartTakingPhones || taking_phones_seen_) return;
  taking_phones_seen_ = true;
  // The first start with no phone paired opens the pairing window once per
  // user folder: the flag is saved before the window opens.
  auto core = shared_->core();
  // A core that is not there yet counts as no phone paired.
  if ((core && !core->phones().list().empty()) || settings_.first_pairing_shown) return;
  settings_.first_pairing_shown = true;
  save_settings();
  open_pairing_window();
}

void HostApp::menu(std::int32_t x, std::int32_t y) {
  auto view = shared_->view();
  if (view.status.offer) secure_wipe(view.status.offer->s);
  auto core = shared_->core();
  std::vector<Phone> phones;
  if (core) phones = core->phones().list();
  const bool login_set = screen_->open_at_login_is_set();
  // With no Run value set, the menu is given state 0.
  const OpenAtLoginState login = login_set ? screen_->open_at_login_state(true) : 0;
  auto items = tray_menu(view.status.phone, view.start_state, phones, keep_awake_->setting, login);
  auto chosen = screen_->show_menu(items, x, y);
  // Clicks on the icon while the menu was open do not open it again.
  state::remove_window_events([](const AppEvent& e) { return e.kind == AppEventKind::TrayMenu; });
  // The login flag read before the menu opened decides which way the toggle goes.
  if (chosen) act(*chosen, login_set);
}

void HostApp::act(const TrayAction& action, bool open_at_login_set) {
  auto core = shared_->core();
  switch (action.kind) {
    case TrayAction::Kind::Disconnect:
      if (core) core->disconnect();
      break;
    case TrayAction::Kind::PairPhone:
      open_pairing_window();
      break;
    case TrayAction::Kind::Remove:
      if (!core) break;
      if (auto removed = core->remove_phone(action.id); removed) {
        log_(fmt::format("removed the phone {}", short_id(action.id)));
      } else {
        log_(fmt::format("could not remove the phone {}: {}", short_id(action.id), describe(removed.error().kind())));
      }
      break;
    case TrayAction::Kind::KeepReachable: {
      // Toggles from the current keep-awake setting. The choice is saved before it is applied.
      const bool on = !keep_awake_->setting;
      settings_.keep_reachable = on;
      save_settings();
      keep_awake_->setting = on;
      keep_awake_->apply();
      break;
    }
    case TrayAction::Kind::OpenAtLogin: {
      // The setting is saved even when the registry change then fails; that failure is only
      // logged.
      const bool on = !open_at_login_set;
      settings_.open_at_login = on;
      save_settings();
      if (auto set = screen_->set_open_at_login(on); set) {
        log_(on ? "open at login: on" : "open at login: off");
      } else {
        log_(fmt::format("could not change open at login ({})", describe(set.error().kind())));
      }
      break;
    }
    case TrayAction::Kind::Quit:
    case TrayAction::Kind::HideIcon:
      quit();
      break;
  }
}

void HostApp::open_pairing_window() {
  // Asked too early, the window stays closed and only a log line says so.
  if (shared_->view().start_state != kStartTakingPhones) {
    log_("the pairing window waits until Hoplark takes phones");
    return;
  }
  auto core = shared_->core();
  if (!core) return;
  const auto now = core->clock().mono_now();
  // A connected phone does not stand in the way: the user at this PC may pair
  // another one, which takes over when it connects.
  auto status = core->status();
  std::optional<PairingCode> code;
  // An unexpired offer is shown again with its remaining time: one that expires 40 s from now
  // gives a 40 s lifetime. An expired offer has its secret wiped and a new one is made.
  if (status.offer && status.offer->expires > now) {
    log_("showing the pairing code already on offer");
    const auto left = status.offer->expires - now;
    code.emplace(link_of(*status.offer), left);
  } else {
    if (status.offer) secure_wipe(status.offer->s);
    code = new_pairing_code();
    if (!code) return;
  }
  // An open window gets the code in place of its old one and is raised; no second window opens.
  if (screen_->pairing_open()) {
    screen_->show_code(*code);
    screen_->bring_pairing_to_front();
    return;
  }
  const auto opened = screen_->open_pairing(*code);
  switch (opened.kind) {
    case PairingOpened::Kind::Shown:
      break;
    case PairingOpened::Kind::Unprotected:
      // A code that screen captures could record is not shown at all.
      core->cancel_pairing();
      log_("the pairing window could not be kept out of screen captures: the code is cancelled");
      screen_->unsafe_code_message();
      break;
    case PairingOpened::Kind::Failed:
      // The error prints as 0x followed by eight hex digits.
      log_(fmt::format("the pairing window could not be opened ({:#010x})", opened.error));
      break;
  }
}

void HostApp::close_pairing_window() {
  // A closed window means no offer is cancelled.
  if (!screen_->pairing_open()) return;
  screen_->close_pairing();
  if (auto core = shared_->core()) core->cancel_pairing();
}

std::optional<PairingCode> HostApp::new_pairing_code() {
  auto offer = new_standalone_offer(*shared_, log_);
  if (!offer) return std::nullopt;
  // A fresh code always gets the full pairing lifetime, not a remainder.
  return PairingCode(link_of(*offer), wire::kPairingLifetime);
}

void HostApp::save_settings() {
  // Without a user folder, the settings are saved with a null record store.
  host::save_settings(records_ ? &*records_ : nullptr, settings_, log_);
}

void HostApp::quit() {
  // A second call does nothing.
  if (quit_) return;
  quit_ = true;
  log_("quitting");
  // The code on offer is not cancelled here: stopping the core ends it.
  if (screen_->pairing_open()) screen_->close_pairing();
  // The core is stopped with a deadline only when there is a runtime to run that on.
  if (auto core = shared_->core(); core && runtime_ != nullptr)
    stop_core_with_deadline(*runtime_, std::move(core), log_);
  // The icon leaves the notification area before the slower steps.
  screen_->remove_icon();
  screen_->drop_session_end_hook();
  // The runtime gets at most kRuntimeShutdownLimit (one second) once the core has been stopped.
  if (runtime_ != nullptr) runtime_->shutdown(kRuntimeShutdownLimit);
  // The members are released after the runtime is down. Handle never reaches them again, because
  // quit_ is already set.
  records_.reset();
  shared_.reset();
  keep_awake_.reset();
  last_connected_.reset();
}

}  // namespace hoplark::host
