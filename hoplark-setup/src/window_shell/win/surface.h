// The installer window's back buffer: a memory device context with a 32-bit
// top-down DIB section of the window's size selected into it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>

namespace hoplark::setup {

class Surface {
 public:
  static std::optional<Surface> create(int width, int height);
  Surface(Surface&& other) noexcept;
  Surface& operator=(Surface&& other) noexcept;
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;
  ~Surface() { release(); }

  void release();

  HDC dc() const { return dc_; }
  std::uint8_t* bits() const { return bits_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  Surface() = default;
  HDC dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ replaced_ = nullptr;  // selected back on release
  std::uint8_t* bits_ = nullptr;
  int width_ = 0, height_ = 0;
};

}  // namespace hoplark::setup
