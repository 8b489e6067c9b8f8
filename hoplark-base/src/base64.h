// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace hoplark {

std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace hoplark
