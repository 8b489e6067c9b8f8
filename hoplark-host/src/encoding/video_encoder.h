// What an H.264 encoder takes and gives: pictures on surfaces it knows how to
// read, and Annex B access units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "picture/picture.h"
#include "picture/stream_format.h"

namespace hoplark::host {

using Bytes = std::vector<std::uint8_t>;

// Which of the PC's encoders may open: a hardware one first (the software
// one when none does), or the software one only.
enum class EncoderChoice { HardwareFirst, SoftwareOnly };

// Turns pictures into H.264 access units in Annex B form.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Opens, or opens again, at the format's size, frame rate and bit rate.
  // The same format right after an open, with no encode between, keeps the
  // encoder that is open.
  virtual Result<void> open(const StreamFormat& format) = 0;
  // None, one or several access units. With force_key the next output is
  // asked to be a key frame.
  virtual Result<std::vector<Bytes>> encode(const Picture& picture, bool force_key) = 0;
  // The current SPS and PPS in Annex B form.
  virtual std::optional<Bytes> sequence_header() = 0;
  // "no encoder" while none is open.
  virtual std::string name() const = 0;
  virtual bool is_hardware() const = 0;
};

// The encoder's texts both platforms share.
inline constexpr std::string_view kEncoderNotOpen = "the encoder is not open";
inline constexpr std::string_view kNoEncoderName = "no encoder";
// "a {}x{} picture for an encoder opened at {}x{}"
std::string wrong_picture_size_text(std::uint32_t width, std::uint32_t height, std::uint32_t open_width,
                                    std::uint32_t open_height);

}  // namespace hoplark::host
