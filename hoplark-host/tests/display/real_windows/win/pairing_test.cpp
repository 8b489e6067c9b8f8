// The pairing window shown the product's way, kept out of screen captures:
// a screenshot of its place shows what lies behind it (or black where
// Windows can only hide it from captures), never its white card.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pairing/win/pairing_window.h"
#include "real_windows/win/real_windows.h"

namespace hoplark::host::real {
namespace {

constexpr COLORREF kBackdrop = RGB(255, 0, 255);

struct Counts {
  int pixels = 0;
  int white = 0;
  int backdrop = 0;
};

// A BitBlt of the screen's `area`, as a screenshot tool would take it.
Counts screenshot_of(const RECT& area) {
  HDC screen = GetDC(nullptr);
  const auto pixels = host_testing::read_pixels(screen, area.left, area.top, area.right - area.left,
                                                area.bottom - area.top, SRCCOPY | CAPTUREBLT);
  ReleaseDC(nullptr, screen);
  Counts counts;
  for (const std::uint32_t rgb : pixels) {
    ++counts.pixels;
    counts.white += rgb == 0xFFFFFF;
    counts.backdrop += rgb == 0xFF00FF;
  }
  return counts;
}

LRESULT CALLBACK backdrop_proc(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_ERASEBKGND) {
    RECT r;
    GetClientRect(window, &r);
    HBRUSH brush = CreateSolidBrush(kBackdrop);
    FillRect(reinterpret_cast<HDC>(wp), &r, brush);
    DeleteObject(brush);
    return 1;
  }
  return DefWindowProcW(window, msg, wp, lp);
}

TEST(RealPairingWindowTest, ItsCodeIsNotInAScreenshot) {
  HOPLARK_SKIP_UNDER_WINE("no display affinity (SetWindowDisplayAffinity is refused)");
  const std::string link =
      "hoplark://pair?k=" + std::string(64, 'c') + "&s=00112233445566778899aabbccddeeff&n=Check&v=1";
  auto opened = win::PairingWindow::open(link, CodeLifetime{120, 0});
  ASSERT_TRUE(opened) << "the pairing window did not open with capture protection";
  std::printf("  kept out of captures by %s\n", std::string(affinity_name(opened->affinity)).c_str());
  HWND window = opened->window.handle();
  RECT area{};
  GetWindowRect(window, &area);

  // A magenta backdrop right behind the window, so what a capture shows in
  // its place is known.
  WNDCLASSW cls{};
  cls.lpfnWndProc = backdrop_proc;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"HoplarkRealBackdrop";
  RegisterClassW(&cls);
  HWND backdrop = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW, cls.lpszClassName, L"", WS_POPUP, area.left - 40,
                                  area.top - 40, area.right - area.left + 80, area.bottom - area.top + 80, nullptr,
                                  nullptr, cls.hInstance, nullptr);
  ASSERT_NE(backdrop, nullptr);
  SetWindowPos(backdrop, window, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  ASSERT_TRUE(bring_to_front(window));
  // Both windows painted, and the pairing window is what the monitor shows
  // in the middle of its place.
  dispatch_until([] { return false; }, std::chrono::milliseconds(500));
  const POINT middle{(area.left + area.right) / 2, (area.top + area.bottom) / 2};
  ASSERT_EQ(GetAncestor(WindowFromPoint(middle), GA_ROOT), window) << "another window covers the pairing window";

  RECT inner = area;
  InflateRect(&inner, -8, -8);
  const Counts shot = screenshot_of(inner);
  std::printf("  %d pixels: %d white, %d backdrop\n", shot.pixels, shot.white, shot.backdrop);
  ASSERT_GT(shot.pixels, 0);
  // The card is white; none of it may be in the screenshot.
  EXPECT_LT(shot.white, shot.pixels / 100);
  if (opened->affinity == DisplayAffinity::ExcludeFromCapture) {
    EXPECT_GT(shot.backdrop, shot.pixels * 9 / 10);
  }

  DestroyWindow(backdrop);
  std::optional<win::PairingWindow> slot(std::move(opened->window));
  win::PairingWindow::close(slot);
}

}  // namespace
}  // namespace hoplark::host::real
