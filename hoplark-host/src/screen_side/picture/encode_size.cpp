#include "picture/encode_size.h"

#include <algorithm>
#include <cmath>

namespace hoplark::host {

EncodeSize encode_size(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t target_width) {
  // Wider bounds than the hello's own, held here for every caller: no stream
  // comes out too small to read or too large to encode.
  const std::uint32_t target = std::clamp<std::uint32_t>(target_width, 320, 3840);
  double scale = source_width == 0 ? 1.0 : std::min(1.0, static_cast<double>(target) / source_width);
  auto side = [scale](std::uint32_t source) {
    double v = std::round(static_cast<double>(source) * scale);
    v = std::clamp(v, 0.0, 4294967295.0);
    auto n = static_cast<std::uint32_t>(v) & ~std::uint32_t{1};
    return n < 3 ? std::uint32_t{2} : n;
  };
  return {side(source_width), side(source_height)};
}

}  // namespace hoplark::host
