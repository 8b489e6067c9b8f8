// What a phone does with the pictures it receives before a decoder sees
// them: each "codec" event's avcC gives the parameter sets, each picture is
// its header and its units behind 4-byte lengths; together they make the
// Annex B stream (start codes, parameter sets ahead of the picture that
// follows them) that decoders and files of raw H.264 take.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "phone/host_stream.h"

namespace hoplark::phone {

class AnnexBRebuilder {
 public:
  // A "codec" event: its parameter sets go ahead of the next picture.
  // Refuses an event whose avcC is not Base64 of an avcC record.
  Result<void> take_codec(const Json& event);
  // A picture's frame payload: appends its units, behind start codes (and
  // any parameter sets waiting), to `out`. Refuses a picture before any
  // parameter sets, or one that is not a header and a chain of units.
  Result<void> take_picture(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
  // Either of the above by the frame's kind; other events are no business
  // of the stream.
  Result<void> take(const HostFrame& frame, std::vector<std::uint8_t>& out);

  std::uint64_t pictures() const { return pictures_; }

 private:
  std::vector<std::uint8_t> waiting_sets_;
  bool have_sets_ = false;
  std::uint64_t pictures_ = 0;
};

}  // namespace hoplark::phone
