/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked, and
 * retrying when a signal interrupts it.
 */
#include <sys/random.h>

#include <cerrno>

#include "base/random.h"

namespace hoplark {

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("the random source failed", IoError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace hoplark
