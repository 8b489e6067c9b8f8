// The program's icons as Windows icons: the drawn picture made into an icon,
// and the window icons taken from the executable's icon resource with the
// drawn picture as a fallback. The tray and the pairing window share them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "windowing/win/app_windows.h"

namespace hoplark::host::win {

// HKCU ...\Themes\Personalize SystemUsesLightTheme: light when it reads and
// is not 0; a missing key or value means dark.
bool taskbar_uses_light_theme();

// The icon of the picture at `size` (held to 16..256), or the Windows error.
Result<OwnedIcon> make_drawn_icon(std::uint32_t size, bool light, bool connected);

// Sets the window's small and big icons for `dpi` and gives them to the
// caller, who keeps them until the window is gone. Never fails: an icon that
// cannot be loaded or drawn is left out.
std::vector<OwnedIcon> load_window_icons(HWND window, std::uint32_t dpi);

// The small icon's side at `dpi`, at least 16.
std::uint32_t small_icon_size(std::uint32_t dpi);

}  // namespace hoplark::host::win
