/*
 * Scales composed BGRA pictures to the output size with libyuv when the sizes differ, then
 * converts them into pooled NV12 images in memory.
 */
#include "capture/posix/cpu_converter.h"

#include <libyuv/scale_argb.h>

namespace hoplark::host {

void CpuNv12Converter::set_output_size(std::uint32_t width, std::uint32_t height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  pool_.clear();
}

Result<Picture> CpuNv12Converter::convert(const BgraPixels& composed) {
  if (width_ == 0 || height_ == 0) return fail("no output size yet");
  auto slot = pool_.take_free();
  if (!slot) {
    slot = std::make_shared<CpuPicture>(width_, height_);
    pool_.keep(slot);
  }
  // By default the composed picture is used as it is; it is replaced only when scaling is needed.
  BgraPixels sized = composed;
  if (composed.width != width_ || composed.height != height_) {
    // libyuv's "ARGB" is BGRA in memory order, as the composed picture is.
    scaled_.resize(std::size_t{width_} * height_ * 4);
    int failed = libyuv::ARGBScale(composed.data, static_cast<int>(composed.stride), static_cast<int>(composed.width),
                                   static_cast<int>(composed.height), scaled_.data(), static_cast<int>(width_) * 4,
                                   static_cast<int>(width_), static_cast<int>(height_), libyuv::kFilterBilinear);
    // A nonzero return from libyuv counts as failure. The pooled slot taken above is left unused.
    if (failed != 0) return fail("the picture could not be scaled");
    sized = {scaled_.data(), width_, height_, std::size_t{width_} * 4};
  }
  bgra_to_nv12(sized, slot->image);
  return Picture{std::move(slot), width_, height_};
}

}  // namespace hoplark::host
