/*
 * Converts composed BGRA to NV12 on the CPU into pooled CpuPicture buffers; set_output_size must
 * come first, and a size change empties the pool.
 */
#include "capture/posix/cpu_converter.h"

namespace hoplark::host {

void CpuNv12Converter::set_output_size(std::uint32_t width, std::uint32_t height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  // Buffers of the old size no longer fit, so none is reused.
  pool_.clear();
}

Result<Picture> CpuNv12Converter::convert(const BgraPixels& composed) {
  if (width_ == 0 || height_ == 0) return fail("no output size yet");
  auto slot = pool_.take_free();
  if (!slot) {
    slot = std::make_shared<CpuPicture>(width_, height_);
    pool_.keep(slot);
  }
  scaler_.convert(composed, slot->image);
  return Picture{std::move(slot), width_, height_};
}

}  // namespace hoplark::host
