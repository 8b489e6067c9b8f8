// The Linux stand-in's pictures: NV12 images in memory, which the stand-in
// converter makes and the stand-in encoder reads.
#pragma once

#include <cstdint>

#include "compose/nv12.h"
#include "picture/picture.h"

namespace hoplark::host {

// A picture's surface on Linux: its NV12 bytes in memory.
class CpuPicture final : public PictureSurface {
 public:
  CpuPicture(std::uint32_t width, std::uint32_t height) : image(width, height) {}
  Nv12Image image;
};

// The NV12 image behind a picture of the stand-in; nothing for a picture
// from elsewhere.
const Nv12Image* nv12_of(const Picture& picture);

}  // namespace hoplark::host
