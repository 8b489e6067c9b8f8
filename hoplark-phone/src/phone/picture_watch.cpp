/*
 * Feeds each host frame through the rebuilder and, when that yields bytes, the decoder, keeping
 * the last picture, its pointer spot, the pointer track and the times of the first and last
 * picture.
 */
#include "phone/picture_watch.h"

namespace hoplark::phone {

Result<void> PictureWatch::take(const HostFrame& frame, Clock::time_point at) {
  annexb_.clear();
  if (auto r = stream_.take(frame, annexb_); !r) return r;
  if (annexb_.empty()) return {};
  auto picture = decoder_->decode(annexb_);
  if (!picture) return std::unexpected(picture.error());
  if (!*picture) return {};
  if (decoded_++ == 0) first_at_ = at;
  last_at_ = at;
  last_ = std::move(**picture);
  last_pointer_ = find_pointer(*last_);
  pointer_.see(last_pointer_);
  return {};
}

double PictureWatch::rate() const {
  if (decoded_ < 2) return 0;
  double seconds = std::chrono::duration<double>(last_at_ - first_at_).count();
  // The rate counts intervals: 31 pictures spread over 1.5 s give 30 / 1.5 = 20 a second.
  return seconds > 0 ? static_cast<double>(decoded_ - 1) / seconds : 0;
}

}  // namespace hoplark::phone
