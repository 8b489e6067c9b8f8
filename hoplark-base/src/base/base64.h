// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hoplark {

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict: the length a multiple of four, padding only at the end, no other
// characters; nothing otherwise.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace hoplark
