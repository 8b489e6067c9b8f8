// The path check reader: any datagram is read or refused without a fault,
// with the right key and with another, and a check that was read writes
// back to the same bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "link/paths/path_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hoplark::link;
  std::span<const std::uint8_t> bytes(data, size);
  std::array<std::uint8_t, kPathCheckExporterSize> exporter{};
  auto key = path_check_key(exporter, false);
  (void)read_path_check_tag(bytes);
  if (auto check = read_path_check(bytes, key)) {
    auto sender = path_check_key(exporter, true);
    if (!std::ranges::equal(write_path_check(*check, sender), bytes)) __builtin_trap();
  }
  return 0;
}
