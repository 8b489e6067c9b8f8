/*
 * A build without H.264 decoding: opening a decoder always fails.
 */
#include "phone/h264_decoder.h"

namespace hoplark::phone {

Result<std::unique_ptr<H264Decoder>> open_h264_decoder() {
  return fail("no H.264 decoder in this build");
}

}  // namespace hoplark::phone
