// BGRA to NV12 on the CPU: BT.709 with studio (limited) range, the whole
// source scaled to the whole output. The Linux stand-in converts with it; it
// is also the reference the GPU conversion is checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hoplark::host {

struct Yuv {
  std::uint8_t y = 0, u = 0, v = 0;
  friend bool operator==(const Yuv&, const Yuv&) = default;
};

// One full-range RGB colour in BT.709 studio range: Y 16..235, U and V 16..240.
Yuv bt709_limited(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// An NV12 picture in memory: the luma plane, then the interleaved chroma
// plane (U, V) at half resolution, both packed row after row.
class Nv12Image {
 public:
  Nv12Image() = default;
  Nv12Image(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t chroma_rows() const { return height_ - height_ / 2; }
  // Bytes in a chroma row: one U and one V for every two pixels (rounded up).
  std::size_t chroma_stride() const { return 2 * (std::size_t{width_} - width_ / 2); }

  std::span<std::uint8_t> luma() { return {bytes_.data(), std::size_t{width_} * height_}; }
  std::span<const std::uint8_t> luma() const { return {bytes_.data(), std::size_t{width_} * height_}; }
  std::span<std::uint8_t> chroma() { return std::span(bytes_).subspan(luma().size()); }
  std::span<const std::uint8_t> chroma() const { return std::span(bytes_).subspan(luma().size()); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> bytes_;
};

// A BGRA picture read-only, rows `stride` bytes apart.
struct BgraPixels {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

// Converts a picture already at the output's size (the source's width and
// height must be the image's): each pixel's luma, and chroma from the mean
// colour of each 2x2 block, exactly as Nv12Scaler does at the same size. Its
// rows are plain loops over packed bytes that the compiler vectorises.
void bgra_to_nv12(const BgraPixels& source, Nv12Image& out);

// Scales with bilinear filtering, each source row first across and then the
// rows down; chroma is the mean of each 2x2 block of scaled colours. Keeps
// its tables and row buffers between calls, so a steady stream allocates
// nothing.
class Nv12Scaler {
 public:
  // `out` keeps its size; a source or output of no pixels leaves it as it is.
  void convert(const BgraPixels& source, Nv12Image& out);

 private:
  struct Tap {
    std::uint32_t first = 0;   // the left (or upper) sample: byte offset across, row number down
    std::uint32_t second = 0;  // the right (or lower) one
    std::uint32_t weight = 0;  // of the second sample, in 1/256
  };
  // One row of colours, one plane each.
  struct Planes {
    std::vector<std::uint8_t> r, g, b;
    void resize(std::size_t n) {
      r.assign(n, 0);
      g.assign(n, 0);
      b.assign(n, 0);
    }
  };
  void prepare(const BgraPixels& source, const Nv12Image& out);
  // Source row `row` scaled across, kept for the next output row too; the
  // row `keep` stays cached.
  const Planes& across(const BgraPixels& source, std::uint32_t row, std::int64_t keep);
  void scale_row(const BgraPixels& source, std::uint32_t y, Planes& out);

  std::uint32_t source_width_ = 0, source_height_ = 0, out_width_ = 0, out_height_ = 0;
  std::vector<Tap> columns_;
  std::vector<Tap> rows_;
  Planes cached_[2];
  std::int64_t cached_row_[2] = {-1, -1};
  std::size_t next_slot_ = 0;
  Planes upper_, lower_;
};

}  // namespace hoplark::host
