/*
 * Builds the tray menus as plain MenuItem lists from a snapshot of state, composing every label
 * here. Both builders share one layout: a status note, a Disconnect entry only while connected,
 * pairing, a Phones submenu with one Remove entry per phone, the reachability and login
 * checkboxes, the lid note, and a last command. They differ in what enables each entry and in that
 * last command, which is Quit for the standalone host and HideIcon for the service's tray.
 * copy_status_view is the read side of the slot the watch thread writes.
 */
#include "tray/tray_menu.h"

#include <fmt/format.h>

#include <mutex>

#include "state/display_text.h"

namespace hoplark::host {

namespace {

constexpr std::string_view kWaiting = "Waiting for your phone";
constexpr std::string_view kLidNote = "A sleeping PC or a closed lid can't be reached.";

std::string connected_text(std::string_view name) {
  return fmt::format("Connected: {}", shorten_display_text(name));
}

MenuItem disconnect_item(std::string_view name) {
  return MenuItem::command(true, TrayAction::of(TrayAction::Kind::Disconnect),
                           fmt::format("Disconnect {}", shorten_display_text(name)));
}

MenuItem open_at_login_item(OpenAtLoginState state) {
  // States 1 and 2 are both checked; only 2 adds the note. Example: state 2 gives "Open at login
  // (Off in Task Manager)", checked.
  std::string label = state == 2 ? fmt::format("{} ({})", "Open at login", "Off in Task Manager") : "Open at login";
  return MenuItem::checkbox(state != 0, TrayAction::of(TrayAction::Kind::OpenAtLogin), std::move(label));
}

// The phone's submenu itself is always enabled; only its Remove entry may be grayed. That entry's
// action carries the phone's id.
MenuItem phone_submenu(std::string_view name, std::string id, bool removable) {
  std::vector<MenuItem> children{MenuItem::command(removable, TrayAction::remove(std::move(id)), "Remove")};
  return MenuItem::submenu(true, shorten_display_text(name), std::move(children));
}

}  // namespace

MenuItem MenuItem::note(std::string label) {
  MenuItem item;
  item.kind = Kind::Note;
  item.label = std::move(label);
  return item;
}

MenuItem MenuItem::command(bool enabled, TrayAction action, std::string label) {
  MenuItem item;
  item.kind = Kind::Action;
  item.label = std::move(label);
  item.enabled = enabled;
  item.action = std::move(action);
  return item;
}

MenuItem MenuItem::checkbox(bool checked, TrayAction action, std::string label) {
  MenuItem item;
  item.kind = Kind::Checkbox;
  item.label = std::move(label);
  item.checked = checked;
  item.action = std::move(action);
  return item;
}

MenuItem MenuItem::submenu(bool enabled, std::string label, std::vector<MenuItem> children) {
  MenuItem item;
  item.kind = Kind::Submenu;
  item.label = std::move(label);
  item.enabled = enabled;
  item.children = std::move(children);
  return item;
}

// A default MenuItem already has kind Separator, with no label and no action.
MenuItem MenuItem::separator() {
  return MenuItem();
}

// start_state is compared as a byte. Failed is checked first, then anything from PhonesUnreadable
// up, including values outside the enum; only after that does the connected phone matter. Example:
// TakingPhones with a connected phone gives "Connected: <name>".
std::string tray_status_text(const std::optional<Phone>& connected, std::uint8_t start_state) {
  if (start_state == static_cast<std::uint8_t>(StartState::Failed)) {
    return "Hoplark could not start. Quit and open it again.";
  }
  if (start_state >= static_cast<std::uint8_t>(StartState::PhonesUnreadable)) {
    return "Hoplark can't read its paired phones right now";
  }
  if (!connected) return std::string(kWaiting);
  return connected_text(connected->name);
}

// No status means the watch holds none, which is shown as the service not running.
std::string service_tray_status_text(const std::optional<StatusView>& status) {
  if (!status) return "Hoplark's service is not running.";
  if (!status->connected) return std::string(kWaiting);
  return connected_text(status->connected->name);
}

std::vector<MenuItem> phone_submenus(const std::vector<Phone>& phones) {
  std::vector<MenuItem> items;
  // In the standalone host every phone's Remove entry is enabled.
  for (const auto& phone : phones) items.push_back(phone_submenu(phone.name, phone.id, true));
  return items;
}

std::vector<MenuItem> phone_submenus(const std::vector<PhoneView>& phones) {
  std::vector<MenuItem> items;
  // Only the user who paired a phone may remove it from here.
  for (const auto& phone : phones) items.push_back(phone_submenu(phone.name, phone.id, phone.mine));
  return items;
}

// Pairing is enabled only in TakingPhones. The Phones submenu is always present but grayed when
// the list is empty.
std::vector<MenuItem> tray_menu(const std::optional<Phone>& connected, std::uint8_t start_state,
                                const std::vector<Phone>& phones, bool keep_reachable, OpenAtLoginState open_at_login) {
  std::vector<MenuItem> items;
  items.push_back(MenuItem::note(tray_status_text(connected, start_state)));
  if (connected) items.push_back(disconnect_item(connected->name));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::command(start_state == static_cast<std::uint8_t>(StartState::TakingPhones),
                                    TrayAction::of(TrayAction::Kind::PairPhone), "Pair a phone"));
  items.push_back(MenuItem::submenu(!phones.empty(), "Phones", phone_submenus(phones)));
  items.push_back(MenuItem::separator());
  items.push_back(
      MenuItem::checkbox(keep_reachable, TrayAction::of(TrayAction::Kind::KeepReachable), "Keep this PC reachable"));
  items.push_back(open_at_login_item(open_at_login));
  items.push_back(MenuItem::note(std::string(kLidNote)));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::command(true, TrayAction::of(TrayAction::Kind::Quit), "Quit Hoplark"));
  return items;
}

// Without a status, pairing and Phones are grayed, Phones is empty, and the reachability checkbox
// is left out. Open at login is always shown, as it comes from the registry and not from the
// service.
std::vector<MenuItem> service_tray_menu(const std::optional<StatusView>& status, OpenAtLoginState open_at_login) {
  std::vector<MenuItem> items;
  items.push_back(MenuItem::note(service_tray_status_text(status)));
  if (status && status->connected) items.push_back(disconnect_item(status->connected->name));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::command(status.has_value(), TrayAction::of(TrayAction::Kind::PairPhone), "Pair a phone"));
  const bool any_phone = status && !status->phones.empty();
  items.push_back(
      MenuItem::submenu(any_phone, "Phones", status ? phone_submenus(status->phones) : std::vector<MenuItem>{}));
  items.push_back(MenuItem::separator());
  if (status) {
    items.push_back(MenuItem::checkbox(status->keep_reachable, TrayAction::of(TrayAction::Kind::KeepReachable),
                                       "Keep this PC reachable"));
  }
  items.push_back(open_at_login_item(open_at_login));
  items.push_back(MenuItem::note(std::string(kLidNote)));
  items.push_back(MenuItem::separator());
  items.push_back(MenuItem::command(true, TrayAction::of(TrayAction::Kind::HideIcon), "Hide Hoplark's icon"));
  return items;
}

// The view is returned by value, so the caller reads it without holding the lock; it is none
// whenever the watch has emptied the slot.
std::optional<StatusView> copy_status_view(StatusSlot& slot) {
  // A std::mutex is not poisoned by a holder that failed: the copy is always taken.
  std::lock_guard lock(slot.mu);
  return slot.view;
}

// Example: "R&D" becomes "R&&D".
std::string escape_menu_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '&') out += '&';
  }
  return out;
}

}  // namespace hoplark::host
