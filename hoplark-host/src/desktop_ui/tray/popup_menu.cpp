/*
 * Builds a Windows-style popup menu through an injected api from MenuItems, recording each
 * selectable item's action so that a chosen command id maps back to it.
 */
#include "tray/popup_menu.h"

namespace hoplark::host {

namespace {

bool append_item(PopupMenuApi& api, PopupMenuApi::Menu menu, const MenuItem& item, std::vector<TrayAction>& actions) {
  const std::string label = escape_menu_text(item.label);
  switch (item.kind) {
    case MenuItem::Kind::Note:
      return api.append_menu(menu, kMfString | kMfGrayed, 0, label);
    case MenuItem::Kind::Action:
      // Pushed before the append, so the command id is the action's 1-based position; an item
      // without an action gets a default TrayAction.
      actions.push_back(item.action.value_or(TrayAction{}));
      return api.append_menu(menu, item.enabled ? kMfString : kMfString | kMfGrayed, actions.size(), label);
    case MenuItem::Kind::Checkbox:
      actions.push_back(item.action.value_or(TrayAction{}));
      return api.append_menu(menu, item.checked ? kMfString | kMfChecked : kMfString, actions.size(), label);
    case MenuItem::Kind::Submenu: {
      // The child shares `actions`, so ids stay unique across the whole tree; the popup's id is
      // the child's handle.
      const auto child = build_popup_menu(api, item.children, actions);
      if (!child) return false;
      if (!api.append_menu(menu, item.enabled ? kMfPopup : kMfPopup | kMfGrayed, *child, label)) {
        // Not attached, so destroying the parent would not reach it.
        api.destroy_menu(*child);
        return false;
      }
      return true;
    }
    case MenuItem::Kind::Separator:
      return api.append_menu(menu, kMfSeparator, 0, std::nullopt);
  }
  return false;
}

}  // namespace

std::optional<PopupMenuApi::Menu> build_popup_menu(PopupMenuApi& api, const std::vector<MenuItem>& items,
                                                   std::vector<TrayAction>& actions) {
  const auto menu = api.create_popup_menu();
  if (!menu) return std::nullopt;
  for (const auto& item : items) {
    if (!append_item(api, *menu, item, actions)) {
      api.destroy_menu(*menu);
      return std::nullopt;
    }
  }
  return menu;
}

std::optional<TrayAction> chosen_action(std::uint32_t command, const std::vector<TrayAction>& actions) {
  // Zero, which notes and separators carry, and ids past the list give none; with three actions,
  // command 2 gives actions[1].
  if (command < 1 || command > actions.size()) return std::nullopt;
  return actions[command - 1];
}

}  // namespace hoplark::host
