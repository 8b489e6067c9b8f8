// The test phone's H.264 decoder: Annex B bytes in, whole pictures out. The
// native build decodes with OpenH264; the Windows build has no decoder and
// says so.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "phone/decoded_picture.h"

namespace hoplark::phone {

class H264Decoder {
 public:
  virtual ~H264Decoder() = default;
  // One picture's units (with any parameter sets ahead of them); the picture
  // once it is whole, none while the decoder still waits for more.
  virtual Result<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> annexb) = 0;
};

// "no H.264 decoder in this build" where there is none.
Result<std::unique_ptr<H264Decoder>> open_h264_decoder();

}  // namespace hoplark::phone
