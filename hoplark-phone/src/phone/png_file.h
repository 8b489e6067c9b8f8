// Writes an RGB picture as a PNG file: to a side file first, then moved over
// the target, so a failed write leaves no partial file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "base/error.h"

namespace hoplark::phone {

Result<void> write_png(const std::filesystem::path& path, std::span<const std::uint8_t> rgb, std::uint32_t width,
                       std::uint32_t height);

}  // namespace hoplark::phone
