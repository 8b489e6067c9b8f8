/*
 * Small helpers behind the transform seam: a failed call's text, the byte count of a packed NV12
 * picture, and the copy of pitched NV12 rows into packed ones.
 */
#include "encoding/transform.h"

#include <algorithm>

#include <fmt/format.h>

#include "picture/step_error.h"

namespace hoplark::host {

std::string CallFailure::text() const {
  return gave_text(what, code);
}

std::uint64_t nv12_picture_bytes(std::uint32_t width, std::uint32_t height) {
  std::uint64_t w = width;
  // Chroma rows are height minus height/2, which is half rounded up. For example, 1920x1081 gives
  // 1920*1081 + 1920*541 = 3,114,240 bytes, computed in 64 bits.
  return w * height + w * (height - height / 2);
}

std::expected<void, std::string> copy_nv12_rows(const std::uint8_t* source, std::size_t source_length,
                                                std::uint32_t pitch, std::uint32_t width, std::uint32_t height,
                                                std::uint8_t* destination, std::size_t destination_length) {
  if (width == 0 || height == 0) return std::unexpected(fmt::format("an empty {}x{} picture", width, height));
  if (pitch < width) return std::unexpected(fmt::format("a row pitch of {} for a picture {} wide", pitch, width));
  // Luma and chroma rows are copied in one pass, each width bytes from r*pitch to r*width. Both
  // bounds are checked before each row is copied.
  std::uint64_t rows = std::uint64_t{height} + (height - height / 2);
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::uint64_t from = r * pitch;
    if (from + width > source_length) {
      return std::unexpected(
          fmt::format("{} mapped bytes for a {}x{} picture {} bytes a row", source_length, width, height, pitch));
    }
    std::uint64_t to = r * width;
    if (to + width > destination_length)
      return std::unexpected(fmt::format("{} bytes for a {}x{} NV12 picture", destination_length, width, height));
    std::copy_n(source + from, width, destination + to);
  }
  return {};
}

}  // namespace hoplark::host
