// Until the Media Foundation encoder is built the Windows opener refuses plainly.
#include "win/encoder/open_encoder.h"

namespace hoplark::host {

Result<std::unique_ptr<VideoEncoder>> open_video_encoder(CaptureDevice, std::uint32_t, std::uint32_t, std::uint32_t,
                                                         std::uint32_t, bool, const LogSink&) {
  return fail("the Windows H.264 encoder is not built into this program");
}

}  // namespace hoplark::host
