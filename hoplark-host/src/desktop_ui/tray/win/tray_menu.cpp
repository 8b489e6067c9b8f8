/*
 * Builds the tray's popup menu from MenuItems through the shared menu builder, with WindowsMenus
 * supplying the real menu calls. It then tracks the menu modally and maps the returned item id
 * back to a TrayAction.
 */
#include "tray/win/tray_menu.h"

#include "base/win/handles.h"
#include "tray/popup_menu.h"

namespace hoplark::host::win {

namespace {

class WindowsMenus final : public PopupMenuApi {
 public:
  std::optional<Menu> create_popup_menu() override {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return std::nullopt;
    // The HMENU passes through the builder as an opaque Menu value and is cast back in the other
    // two calls.
    return reinterpret_cast<Menu>(menu);
  }
  bool append_menu(Menu menu, std::uint32_t flags, std::uintptr_t id,
                   const std::optional<std::string>& label) override {
    const std::wstring text = label ? hoplark::win::wide_of(*label) : std::wstring();
    return AppendMenuW(reinterpret_cast<HMENU>(menu), flags, id, label ? text.c_str() : nullptr) != FALSE;
  }
  void destroy_menu(Menu menu) override { DestroyMenu(reinterpret_cast<HMENU>(menu)); }
};

}  // namespace

std::optional<TrayAction> show_tray_menu(HWND tray_window, const std::vector<MenuItem>& items, std::int32_t x,
                                         std::int32_t y) {
  WindowsMenus menus;
  std::vector<TrayAction> actions;
  const auto built = build_popup_menu(menus, items, actions);
  if (!built) return std::nullopt;
  const auto menu = reinterpret_cast<HMENU>(*built);
  // (0, 0) stands for no given position; if GetCursorPos also fails, the menu opens at (0, 0).
  if (x == 0 && y == 0) {
    POINT cursor{};
    if (GetCursorPos(&cursor)) {
      x = cursor.x;
      y = cursor.y;
    }
  }
  // The owner must be in front, or the menu would stay open when the user clicks away from it.
  SetForegroundWindow(tray_window);
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON;
  if (GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0) flags |= TPM_RIGHTALIGN;
  // With TPM_RETURNCMD the result is the chosen item's id, or 0 when dismissed; chosen_action
  // looks that id up in the actions the builder filled.
  const BOOL command = TrackPopupMenuEx(menu, flags, x, y, tray_window, nullptr);
  // Lets the menu close properly when the user clicks elsewhere next time.
  PostMessageW(tray_window, WM_NULL, 0, 0);
  auto chosen = chosen_action(static_cast<std::uint32_t>(command), actions);
  DestroyMenu(menu);
  return chosen;
}

}  // namespace hoplark::host::win
