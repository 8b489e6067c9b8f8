// Shows the tray's popup menu at the icon and gives back what was chosen.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "tray/tray_menu.h"

namespace hoplark::host::win {

// Tracks the menu of `items` owned by the tray window at (x, y), or at the
// cursor for (0, 0). None when it was dismissed or could not be built. No
// WM_COMMAND reaches any window: the choice is only the return value.
std::optional<TrayAction> show_tray_menu(HWND tray_window, const std::vector<MenuItem>& items, std::int32_t x,
                                         std::int32_t y);

}  // namespace hoplark::host::win
