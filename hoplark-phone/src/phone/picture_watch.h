// What a test phone sees of the host's pictures: it rebuilds the H.264
// stream from the frames, decodes each picture, and keeps the counts, the
// size, the rate and where the pointer showed, for a person or a test to read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "phone/decoded_picture.h"
#include "phone/h264_decoder.h"
#include "phone/host_stream.h"
#include "phone/picture_stream.h"

namespace hoplark::phone {

class PictureWatch {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PictureWatch(std::unique_ptr<H264Decoder> decoder) : decoder_(std::move(decoder)) {}

  // A frame from the host, taken at `at`: events feed the stream's parameter
  // sets, pictures are decoded. An error when the stream cannot be rebuilt or
  // the decoder refuses it; the watch stays usable for later frames.
  Result<void> take(const HostFrame& frame, Clock::time_point at);

  std::uint64_t decoded() const { return decoded_; }
  // The last whole picture, and where the pointer was in it.
  const std::optional<DecodedPicture>& last() const { return last_; }
  std::optional<PointerSpot> last_pointer() const { return last_pointer_; }
  // Decoded pictures a second between the first and the last one.
  double rate() const;
  // The pointer's first position, and the latest one away from it (none
  // while it has not moved).
  std::optional<PointerSpot> first_pointer() const { return pointer_.first(); }
  std::optional<PointerSpot> moved_to() const { return pointer_.moved_to(); }

 private:
  std::unique_ptr<H264Decoder> decoder_;
  AnnexBRebuilder stream_;
  std::vector<std::uint8_t> annexb_;
  std::uint64_t decoded_ = 0;
  std::optional<DecodedPicture> last_;
  std::optional<PointerSpot> last_pointer_;
  PointerTrack pointer_;
  Clock::time_point first_at_{}, last_at_{};
};

}  // namespace hoplark::phone
