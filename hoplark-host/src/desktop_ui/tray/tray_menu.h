// The tray's popup menu as a plain list of entries, built afresh from the
// current state each time the menu opens: one builder for the standalone
// host, one for the service's tray. Turning the list into a Windows menu and
// numbering its commands is popup_menu.h's job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/control.h"
#include "state/phones.h"

namespace hoplark::host {

struct TrayAction {
  enum class Kind : std::uint8_t { Disconnect, PairPhone, Remove, KeepReachable, OpenAtLogin, Quit, HideIcon };
  Kind kind = Kind::Disconnect;
  std::string id;  // Remove: the phone's id

  static TrayAction of(Kind kind) { return TrayAction{.kind = kind, .id = {}}; }
  static TrayAction remove(std::string id) { return TrayAction{.kind = Kind::Remove, .id = std::move(id)}; }
  friend bool operator==(const TrayAction&, const TrayAction&) = default;
};

struct MenuItem {
  enum class Kind : std::uint8_t { Note, Action, Checkbox, Submenu, Separator };
  Kind kind = Kind::Separator;
  std::string label;
  bool enabled = true;   // Action, Submenu
  bool checked = false;  // Checkbox
  std::optional<TrayAction> action;
  std::vector<MenuItem> children;  // Submenu

  static MenuItem note(std::string label);
  static MenuItem command(bool enabled, TrayAction action, std::string label);
  static MenuItem checkbox(bool checked, TrayAction action, std::string label);
  static MenuItem submenu(bool enabled, std::string label, std::vector<MenuItem> children);
  static MenuItem separator();
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

// The standalone host's start state (AppShared): what its menu tells.
enum class StartState : std::uint8_t { Starting = 0, TakingPhones = 1, Failed = 2, PhonesUnreadable = 3 };

// Open at login as the menus show it: 0 off, 1 on, 2 on but off in Task Manager.
using OpenAtLoginState = std::uint8_t;

std::string tray_status_text(const std::optional<Phone>& connected, std::uint8_t start_state);
std::string service_tray_status_text(const std::optional<StatusView>& status);

std::vector<MenuItem> phone_submenus(const std::vector<Phone>& phones);
std::vector<MenuItem> phone_submenus(const std::vector<PhoneView>& phones);

std::vector<MenuItem> tray_menu(const std::optional<Phone>& connected, std::uint8_t start_state,
                                const std::vector<Phone>& phones, bool keep_reachable, OpenAtLoginState open_at_login);
std::vector<MenuItem> service_tray_menu(const std::optional<StatusView>& status, OpenAtLoginState open_at_login);

// A copy of the service's last status, taken under the slot's lock.
std::optional<StatusView> copy_status_view(StatusSlot& slot);

// Every "&" doubled, so that a menu shows it and takes no mnemonic from it.
std::string escape_menu_text(std::string_view text);

}  // namespace hoplark::host
