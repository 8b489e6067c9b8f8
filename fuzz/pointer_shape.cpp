// Pointer shapes as desktop duplication hands them over: any description
// with any bytes gives no image or one of its stated size, within limits.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "compose/pointer.h"

using namespace hoplark::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 16) return 0;
  PointerShapeInfo info;
  std::memcpy(&info.type, data, 4);
  std::memcpy(&info.width, data + 4, 4);
  std::memcpy(&info.height, data + 8, 4);
  std::memcpy(&info.pitch, data + 12, 4);
  auto image = pointer_image_from_shape(info, std::span(data + 16, size - 16));
  if (!image) return 0;
  if (image->width == 0 || image->height == 0 || image->width > kPointerSideLimit || image->height > kPointerSideLimit)
    __builtin_trap();
  if (image->pixels.size() != std::size_t{image->width} * image->height * 4 ||
      image->xor_mask.size() != std::size_t{image->width} * image->height)
    __builtin_trap();
  for (std::size_t i = 0; i < image->xor_mask.size(); ++i) {
    // Premultiplied: no colour brighter than its alpha.
    const auto* p = &image->pixels[i * 4];
    if (p[0] > p[3] || p[1] > p[3] || p[2] > p[3]) __builtin_trap();
    if (image->xor_mask[i] != 0 && image->xor_mask[i] != 0xFF) __builtin_trap();
  }
  return 0;
}
