// The H.264 encoder of Windows: hardware transforms first (fed textures
// where they take them, else through system memory), Windows' software
// transform as the fallback, and after a hardware failure mid-session the
// software one for good. Written against the transform seam, so the same
// logic runs on Media Foundation and on a scripted transform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "encoding/feeding.h"
#include "encoding/transform.h"
#include "encoding/video_encoder.h"

namespace hoplark::host {

// H.264 profiles offered for the output type, most wanted first.
struct Profile {
  std::uint32_t value = 0;
  std::string_view label;
};
inline constexpr Profile kProfiles[] = {{77, "Main"}, {100, "High"}};

class MfH264Encoder final : public VideoEncoder {
 public:
  MfH264Encoder(std::unique_ptr<TransformSystem> system, LogSink log, EncoderChoice choice);
  ~MfH264Encoder() override;
  MfH264Encoder(const MfH264Encoder&) = delete;
  MfH264Encoder& operator=(const MfH264Encoder&) = delete;

  Result<void> open(const StreamFormat& format) override;
  Result<std::vector<Bytes>> encode(const Picture& picture, bool force_key) override;
  std::optional<Bytes> sequence_header() override;
  std::string name() const override;
  bool is_hardware() const override;

 private:
  Result<std::unique_ptr<OpenEncoder>> open_hardware(const StreamFormat& asked, std::string& reason);
  Result<std::unique_ptr<OpenEncoder>> open_software(const StreamFormat& asked);

  // Declared first so that it ends (COM, Media Foundation) after everything else.
  std::unique_ptr<TransformSystem> system_;
  std::unique_ptr<OpenEncoder> open_;
  std::optional<std::string> hardware_failure_;
  LogSink log_;
  std::shared_ptr<OutputForms> forms_;
  std::optional<StreamFormat> opened_with_;
  bool software_only_ = false;
  bool software_from_now_on_ = false;
  bool fresh_ = false;
};

// Types, codec settings and the start of streaming of one transform.
Result<void> start_encoder_stream(OpenEncoder& open, const StreamFormat& format, bool asynchronous);

}  // namespace hoplark::host
