// The path message reader (candidates, observed addresses): any bytes are
// read or refused, and a message that was read writes back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/paths/path_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto message = hoplark::link::read_path_message(bytes)) {
    if (!std::ranges::equal(hoplark::link::write_path_message(*message), bytes)) __builtin_trap();
  }
  return 0;
}
