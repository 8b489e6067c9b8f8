/*
 * Converts composed BGRA pictures into NV12 pictures held in memory, taking images from a small
 * pool of shared slots; nv12_of reads the image back out of a picture made this way.
 */
#include "posix/compose/cpu_converter.h"

namespace hoplark::host {

// Null when the picture's surface is not a CpuPicture.
const Nv12Image* nv12_of(const Picture& picture) {
  const auto* cpu = dynamic_cast<const CpuPicture*>(picture.surface.get());
  return cpu ? &cpu->image : nullptr;
}

void CpuNv12Converter::set_output_size(std::uint32_t width, std::uint32_t height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  // Pictures already handed out keep their slots alive through their own references.
  pool_.clear();
}

Result<Picture> CpuNv12Converter::convert(const BgraPixels& composed) {
  if (width_ == 0 || height_ == 0) return fail("no output size yet");
  std::shared_ptr<CpuPicture> slot;
  for (const auto& s : pool_) {
    // Free when the pool holds the only reference.
    if (s.use_count() == 1) {
      slot = s;
      break;
    }
  }
  if (!slot) {
    slot = std::make_shared<CpuPicture>(width_, height_);
    // With every pooled slot still in use and the pool full, the new slot is not pooled; it is
    // freed once its picture goes.
    if (pool_.size() < kPoolLimit) pool_.push_back(slot);
  }
  scaler_.convert(composed, slot->image);
  return Picture{std::move(slot), width_, height_};
}

}  // namespace hoplark::host
