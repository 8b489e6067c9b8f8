// The size the stream's pictures are encoded at, decided from the monitor's
// size and the width the phone asked for.
#pragma once

#include <cstdint>

namespace hoplark::host {

struct EncodeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const EncodeSize&, const EncodeSize&) = default;
};

// The size pictures of a source are encoded at, for the width the phone asked
// for, taken as 320 when smaller and 3840 when larger: pictures are never
// enlarged, both sides scale by the width's factor and come out even (at
// least 2).
EncodeSize encode_size(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t target_width);

}  // namespace hoplark::host
