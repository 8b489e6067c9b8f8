// The pointer as the compositor draws it: a shape from the capture turned
// into premultiplied BGRA pixels with an invert mask, where its quad lies in
// the target, and a reference drawing of it on the CPU (premultiplied
// "over", then the invert mask), which the Linux stand-in draws with and the
// GPU compositor is checked against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hoplark::host {

// A pointer shape converted for drawing.
struct PointerImage {
  std::vector<std::uint8_t> pixels;    // width x height, blue green red alpha, colour times alpha
  std::vector<std::uint8_t> xor_mask;  // width x height, 0xFF where the screen under it is inverted
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool has_mask() const;
};

// The kinds of pointer shape desktop duplication reports.
enum class PointerShapeKind : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

// The shape's description as the capture reads it (its hot spot is not used).
struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // for a monochrome shape, the AND and XOR masks' rows together
  std::uint32_t pitch = 0;
};

// Shapes are drawn at up to this many pixels a side.
inline constexpr std::uint32_t kPointerSideLimit = 1024;

// Converts width x height pixels of a shape; bytes past the buffer read as
// the transparent choice of each kind.
PointerImage convert_pointer_shape(PointerShapeKind kind, std::uint32_t width, std::uint32_t height,
                                   std::uint32_t pitch, std::span<const std::uint8_t> bytes);

// The image of a shape at its drawable size, or nothing for a kind that is
// not drawn or a shape with no pixels.
std::optional<PointerImage> pointer_image_from_shape(const PointerShapeInfo& info, std::span<const std::uint8_t> bytes);

// A quad in clip space: x from -1 (left) to 1, y from 1 (top) to -1.
struct ClipRect {
  float left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const ClipRect&, const ClipRect&) = default;
};

// Where a pointer image of pw x ph with its top-left corner at (x, y) lies in
// a target of width x height (each taken as 1 when 0); it may reach past the
// edges.
ClipRect pointer_quad(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y, std::uint32_t pw,
                      std::uint32_t ph);

// A BGRA picture in memory, rows `stride` bytes apart.
struct BgraView {
  std::uint8_t* data = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
};

// Draws the pointer with its top-left corner at (x, y), cut at the target's
// edges: colour = pointer + target x (1 - pointer alpha), then the target's
// colour inverted where the mask says so. The target's alpha stays.
void draw_pointer(BgraView target, const PointerImage& image, std::int32_t x, std::int32_t y);

}  // namespace hoplark::host
