// The Linux stand-in's NV12 converter: the composed BGRA picture scaled
// (libyuv's SIMD bilinear filter) and converted to BT.709 studio range on
// the CPU into NV12 pictures in memory, from a pool of six that
// is reused while pictures come back, as the GPU converter's textures are.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "compose/nv12.h"
#include "compose/surface_pool.h"
#include "picture/picture.h"
#include "picture/posix/cpu_picture.h"

namespace hoplark::host {

class CpuNv12Converter {
 public:
  static constexpr std::size_t kPoolLimit = SurfacePool<CpuPicture>::kLimit;

  // Another size drops the pool; pictures made before keep their own images.
  void set_output_size(std::uint32_t width, std::uint32_t height);
  // Fails with "no output size yet" before the first set_output_size.
  Result<Picture> convert(const BgraPixels& composed);

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  SurfacePool<CpuPicture> pool_;
  std::vector<std::uint8_t> scaled_;  // the BGRA picture at the output size
};

}  // namespace hoplark::host
