// Turns the menu model into a popup menu through a small interface over the
// Windows menu calls, and numbers its commands: a command's id is its 1-based
// place among the actionable entries (actions and checkboxes, enabled or not)
// in depth-first order; notes, separators and submenus take no place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tray/tray_menu.h"

namespace hoplark::host {

inline constexpr std::uint32_t kMfString = 0x0;
inline constexpr std::uint32_t kMfGrayed = 0x1;
inline constexpr std::uint32_t kMfChecked = 0x8;
inline constexpr std::uint32_t kMfPopup = 0x10;
inline constexpr std::uint32_t kMfSeparator = 0x800;

class PopupMenuApi {
 public:
  using Menu = std::uintptr_t;
  virtual ~PopupMenuApi() = default;
  // CreatePopupMenu; none on failure.
  virtual std::optional<Menu> create_popup_menu() = 0;
  // AppendMenuW with the label as UTF-8 (none for a separator); false on failure.
  virtual bool append_menu(Menu menu, std::uint32_t flags, std::uintptr_t id,
                           const std::optional<std::string>& label) = 0;
  // DestroyMenu, with its submenus; failures ignored.
  virtual void destroy_menu(Menu menu) = 0;
};

// The menu, with each command's action appended to `actions`; none when any
// call failed (what was made at that level is destroyed).
std::optional<PopupMenuApi::Menu> build_popup_menu(PopupMenuApi& api, const std::vector<MenuItem>& items,
                                                   std::vector<TrayAction>& actions);

// The action of the command TrackPopupMenuEx returned; none for 0 (dismissed)
// or an id outside the list.
std::optional<TrayAction> chosen_action(std::uint32_t command, const std::vector<TrayAction>& actions);

}  // namespace hoplark::host
