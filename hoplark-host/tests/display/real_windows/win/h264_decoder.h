// Windows' own H.264 decoder (the Microsoft H.264 video decoder transform,
// found through MFTEnumEx), so what the product encoded is read back by a
// decoder the product does not share code with.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace hoplark::host::real {

// One decoded picture in NV12, rows packed at `width` bytes; the size is the
// one the decoder reports, which may be the coded size (a multiple of 16).
struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y;   // width x height
  std::vector<std::uint8_t> uv;  // width x height/2, U and V interleaved
  std::uint8_t luma(std::uint32_t x, std::uint32_t row) const { return y[std::size_t{row} * width + x]; }
  std::uint8_t u(std::uint32_t x, std::uint32_t row) const { return uv[std::size_t{row / 2} * width + (x & ~1u)]; }
  std::uint8_t v(std::uint32_t x, std::uint32_t row) const { return uv[std::size_t{row / 2} * width + (x | 1u)]; }
};

// Decodes Annex B access units in stream order, parameter sets first; every
// picture the decoder gives, the stream drained at the end. Runs on a thread
// where COM may be started in the multithreaded apartment.
std::expected<std::vector<DecodedPicture>, std::string> decode_h264(
    const std::vector<std::vector<std::uint8_t>>& units);

// Whether the picture is black: fewer than one in 500 luma samples of its
// `width` x `height` top-left part more than 32 above studio black. A
// sign-in screen's clock alone lights more than that.
bool is_black(const DecodedPicture& picture, std::uint32_t width, std::uint32_t height);

}  // namespace hoplark::host::real
