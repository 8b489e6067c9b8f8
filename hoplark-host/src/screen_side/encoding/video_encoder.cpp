/*
 * Builds the message for a picture whose size differs from the size the encoder was opened at.
 */
#include "encoding/video_encoder.h"

#include <fmt/format.h>

namespace hoplark::host {

std::string wrong_picture_size_text(std::uint32_t width, std::uint32_t height, std::uint32_t open_width,
                                    std::uint32_t open_height) {
  return fmt::format("a {}x{} picture for an encoder opened at {}x{}", width, height, open_width, open_height);
}

}  // namespace hoplark::host
