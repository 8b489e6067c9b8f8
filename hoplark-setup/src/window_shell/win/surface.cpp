/*
 * Owns a GDI memory device context with a 32-bit DIB section selected into it, whose pixels bits()
 * exposes for direct writes. create either builds it in full or returns nothing. Moves hand the
 * handles over and leave the source empty, and release selects the context's first object back
 * before deleting the bitmap and the context.
 */
#include "window_shell/win/surface.h"

#include <utility>

namespace hoplark::setup {

std::optional<Surface> Surface::create(int width, int height) {
  // Zero or negative sizes give no surface.
  if (width <= 0 || height <= 0) return std::nullopt;
  Surface s;
  HDC screen = GetDC(nullptr);
  s.dc_ = CreateCompatibleDC(screen);
  // The screen DC serves only as the model for the memory DC and is returned at once.
  if (screen) ReleaseDC(nullptr, screen);
  if (!s.dc_) return std::nullopt;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  s.bitmap_ = CreateDIBSection(s.dc_, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Returning here destroys s, whose destructor frees the DC already made.
  if (!s.bitmap_ || !bits) return std::nullopt;
  // The displaced object is kept so that release can select it back before deleting the bitmap.
  s.replaced_ = SelectObject(s.dc_, s.bitmap_);
  s.bits_ = static_cast<std::uint8_t*>(bits);
  s.width_ = width;
  s.height_ = height;
  return s;
}

Surface::Surface(Surface&& other) noexcept
    : dc_(std::exchange(other.dc_, nullptr)),
      bitmap_(std::exchange(other.bitmap_, nullptr)),
      replaced_(std::exchange(other.replaced_, nullptr)),
      bits_(std::exchange(other.bits_, nullptr)),
      width_(std::exchange(other.width_, 0)),
      height_(std::exchange(other.height_, 0)) {}

Surface& Surface::operator=(Surface&& other) noexcept {
  // The self-move guard stops release from freeing the very handles that are about to be taken.
  if (this != &other) {
    release();
    dc_ = std::exchange(other.dc_, nullptr);
    bitmap_ = std::exchange(other.bitmap_, nullptr);
    replaced_ = std::exchange(other.replaced_, nullptr);
    bits_ = std::exchange(other.bits_, nullptr);
    width_ = std::exchange(other.width_, 0);
    height_ = std::exchange(other.height_, 0);
  }
  return *this;
}

void Surface::release() {
  if (dc_ && replaced_) SelectObject(dc_, replaced_);
  if (bitmap_) DeleteObject(bitmap_);
  if (dc_) DeleteDC(dc_);
  dc_ = nullptr;
  bitmap_ = nullptr;
  replaced_ = nullptr;
  bits_ = nullptr;
  width_ = height_ = 0;
}

}  // namespace hoplark::setup
