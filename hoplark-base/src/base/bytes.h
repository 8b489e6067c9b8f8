// Small byte helpers: hexadecimal text and wiping memory that held a secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hoplark {

// Lower-case hexadecimal, two digits a byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// Reads hexadecimal text of either case; nullopt for odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text);

// Overwrites memory with zeros in a way the optimiser may not remove.
void secure_wipe(void* data, std::size_t size);
inline void secure_wipe(std::string& s) { secure_wipe(s.data(), s.size()); }

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace hoplark
