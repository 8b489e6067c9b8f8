// What the test phone makes of a decoded picture: its planes, the picture as
// RGB for a PNG file, and where the host's pointer shows in it. The host's
// stand-in desktop is drawn in muted colours and its pointer is a white arrow
// with a black edge, so the pointer is the one patch of near-white luma.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace hoplark::phone {

// A picture in I420: full-size luma, then quarter-size U and V, each plane
// packed row after row (chroma rows and columns rounded up).
struct DecodedPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> y, u, v;

  std::uint32_t chroma_width() const { return width - width / 2; }
  std::uint32_t chroma_height() const { return height - height / 2; }
};

// RGB bytes, three a pixel, row after row: BT.709 studio range as the host
// encodes it.
std::vector<std::uint8_t> rgb_of(const DecodedPicture& picture);

struct PointerSpot {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PointerSpot&, const PointerSpot&) = default;
};

// The top-left corner of the pointer's white inside, in picture pixels; none
// when the picture has no near-white patch, or more than one pointer's worth.
std::optional<PointerSpot> find_pointer(const DecodedPicture& picture);

// Where the pointer showed over a run of pictures: its first spot, and the
// latest spot farther from it than coding noise shifts a patch's corner (a
// few pixels), so a picture coded coarsely is not taken for a move.
class PointerTrack {
 public:
  static constexpr std::int32_t kSlack = 4;

  void see(std::optional<PointerSpot> spot);
  std::optional<PointerSpot> first() const { return first_; }
  std::optional<PointerSpot> moved_to() const { return moved_to_; }

 private:
  std::optional<PointerSpot> first_, moved_to_;
};

}  // namespace hoplark::phone
