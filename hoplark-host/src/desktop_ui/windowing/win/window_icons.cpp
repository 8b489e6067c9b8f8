/*
 * Turns the program's drawn picture into Windows icons and sets a window's small and big icons.
 * make_drawn_icon renders the picture at a clamped side, copies it into a 32-bit top-down DIB
 * section and pairs that with an all-zero monochrome mask. load_window_icons first tries the
 * executable's icon resource at each size and falls back to the drawn icon, taking the big icon's
 * light or dark figure from taskbar_uses_light_theme.
 */
#include "windowing/win/window_icons.h"

#include <algorithm>

#include "windowing/tray_picture.h"

namespace hoplark::host::win {

namespace {

constexpr UINT kSmallestIcon = 16, kLargestIcon = 256;

// Deletes a GDI bitmap when dropped.
struct OwnedBitmap {
  HBITMAP bitmap = nullptr;
  ~OwnedBitmap() {
    if (bitmap != nullptr) DeleteObject(bitmap);
  }
};

}  // namespace

std::uint32_t small_icon_size(std::uint32_t dpi) {
  const int size = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
  // Any metric below 17, including the 0 that GetSystemMetricsForDpi gives on failure, becomes 16;
  // a metric of 24 stays 24.
  return size < 17 ? 16 : static_cast<std::uint32_t>(size);
}

bool taskbar_uses_light_theme() {
  DWORD value = 0;
  DWORD size = sizeof(value);
  const LSTATUS status =
      RegGetValueW(HKEY_CURRENT_USER, LR"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)",
                   L"SystemUsesLightTheme", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return status == ERROR_SUCCESS && value != 0;
}

Result<OwnedIcon> make_drawn_icon(std::uint32_t size, bool light, bool connected) {
  const std::uint32_t side = std::clamp(size, kSmallestIcon, kLargestIcon);
  const auto pixels = render_tray_icon(side, light, connected);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(side);
  // A negative height makes the DIB top-down, so the rendered rows copy across in order with no
  // flipping.
  info.bmiHeader.biHeight = -static_cast<LONG>(side);
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  OwnedBitmap colour{CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0)};
  if (colour.bitmap == nullptr || bits == nullptr)
    return std::unexpected(Error::windows("CreateDIBSection", GetLastError()));
  auto* out = static_cast<std::uint8_t*>(bits);
  // Each 4-byte pixel has its first and third bytes swapped, reading the rendered pixels as
  // R,G,B,A and writing the B,G,R,A order that a 32-bit BI_RGB DIB holds.
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    out[i] = pixels[i + 2];
    out[i + 1] = pixels[i + 1];
    out[i + 2] = pixels[i];
    out[i + 3] = pixels[i + 3];
  }
  // Monochrome rows are padded to 16 bits, so a row takes (side + 15) / 16 * 2 bytes: side 20
  // gives 4 bytes a row, 80 in all. The all-zero AND mask leaves the colour bitmap's alpha to
  // decide what shows.
  const std::vector<std::uint8_t> mask_bits(static_cast<std::size_t>((side + 15) / 16 * 2) * side, 0);
  OwnedBitmap mask{CreateBitmap(static_cast<int>(side), static_cast<int>(side), 1, 1, mask_bits.data())};
  if (mask.bitmap == nullptr) return std::unexpected(Error::windows("CreateBitmap", GetLastError()));
  ICONINFO icon_info{};
  icon_info.fIcon = TRUE;
  icon_info.hbmMask = mask.bitmap;
  icon_info.hbmColor = colour.bitmap;
  // CreateIconIndirect copies both bitmaps, so the OwnedBitmaps can delete theirs when this
  // function returns.
  HICON icon = CreateIconIndirect(&icon_info);
  if (icon == nullptr) return std::unexpected(Error::windows("CreateIconIndirect", GetLastError()));
  return OwnedIcon(icon);
}

std::vector<OwnedIcon> load_window_icons(HWND window, std::uint32_t dpi) {
  // A DPI below 96, including 0, is raised to 96.
  const UINT d = std::max<std::uint32_t>(dpi, 96);
  const std::uint32_t small = small_icon_size(d);
  const int big_metric = GetSystemMetricsForDpi(SM_CXICON, d);
  // A negative metric falls back to 32 and anything up to 16 becomes 16; a metric of 48 stays 48.
  const std::uint32_t big = big_metric < 0 ? 32 : big_metric <= 16 ? 16 : static_cast<std::uint32_t>(big_metric);
  const bool light = taskbar_uses_light_theme();
  struct Entry {
    WPARAM which;
    std::uint32_t size;
    bool light;
  };
  // The small icon sits on the window's light title bar: always the black figure.
  const Entry entries[] = {{ICON_SMALL, small, true}, {ICON_BIG, big, light}};
  std::vector<OwnedIcon> icons;
  for (const auto& entry : entries) {
    // This uses the same 16..256 clamp as make_drawn_icon, so the resource icon and the drawn icon
    // come out the same size.
    const int side = static_cast<int>(std::clamp(entry.size, kSmallestIcon, kLargestIcon));
    OwnedIcon icon(static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, side, side, LR_DEFAULTCOLOR)));
    if (icon.get() == nullptr) {
      auto drawn = make_drawn_icon(entry.size, entry.light, false);
      // When neither the resource nor a drawn icon can be had, this size is skipped and the window
      // keeps whatever icon it had.
      if (!drawn) continue;
      icon = std::move(*drawn);
    }
    // WM_SETICON only lends the handle to the window. The icon must therefore stay alive in the
    // returned vector; destroying it early would leave the window pointing at a dead icon.
    SendMessageW(window, WM_SETICON, entry.which, reinterpret_cast<LPARAM>(icon.get()));
    icons.push_back(std::move(icon));
  }
  return icons;
}

}  // namespace hoplark::host::win
