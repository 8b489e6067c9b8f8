// What the Windows display tests share: message pumps that run until a
// condition holds (one collects the thread's AppEvents on the way), and a screenshot of the screen
// (or a part of it), taken after the window's pending paints, as a 24-bit BMP
// file.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "windowing/window_events.h"

namespace hoplark::host::host_testing {

// Dispatches the thread's messages and collects the events they pushed until
// `done` holds or the limit passes.
inline std::vector<AppEvent> pump_until(const std::function<bool(const std::vector<AppEvent>&)>& done,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::vector<AppEvent> events;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(events) && std::chrono::steady_clock::now() < deadline) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    while (auto event = state::take_window_event()) events.push_back(*event);
  }
  return events;
}

// Dispatches the thread's messages until `done` holds or the limit passes;
// whether it held.
inline bool dispatch_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

inline std::vector<AppEvent> take_all() {
  std::vector<AppEvent> events;
  while (auto event = state::take_window_event()) events.push_back(*event);
  return events;
}

// Runs the paints that showing or changing `window` and its children left
// pending, then the thread's other pending messages (after which Wine also
// puts the windows' pixels on the screen): the screen read next is what a
// person would see, not the frame before a control was shown.
inline void let_paints_run(HWND window) {
  if (window != nullptr) RedrawWindow(window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// The w × h pixels of `dc` at (x, y), top row first, as 0xRRGGBB values;
// empty when they cannot be read.
inline std::vector<std::uint32_t> read_pixels(HDC dc, int x, int y, int w, int h, DWORD rop = SRCCOPY) {
  std::vector<std::uint32_t> pixels;
  HDC memory = CreateCompatibleDC(dc);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, dc, x, y, rop);
    GdiFlush();
    const auto* first = static_cast<const std::uint32_t*>(bits);
    pixels.assign(first, first + static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (auto& p : pixels) p &= 0xFFFFFF;
    SelectObject(memory, old);
    DeleteObject(bitmap);
  }
  DeleteDC(memory);
  return pixels;
}

// A 24-bit BMP of the screen's `area` (the whole screen without one), taken
// once `window` (the one the picture is about; it may belong to another
// thread) has painted.
inline bool save_screenshot(const std::filesystem::path& path, HWND window, std::optional<RECT> area = std::nullopt) {
  let_paints_run(window);
  const RECT r = area.value_or(RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)});
  const int width = r.right - r.left, height = r.bottom - r.top;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  const bool copied = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY) != FALSE;
  GdiFlush();
  const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
  file.bfSize = file.bfOffBits + row * static_cast<DWORD>(height);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
  out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(row * static_cast<DWORD>(height)));
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return copied && out.good();
}

}  // namespace hoplark::host::host_testing
