// The relay frame reader: any bytes are read or refused, and a frame that was
// read writes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/relay/relay_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto frame = hoplark::link::read_relay_frame(bytes);
  if (frame) {
    auto again = hoplark::link::write_relay_frame(*frame);
    if (!std::ranges::equal(again, bytes)) __builtin_trap();
  }
  return 0;
}
