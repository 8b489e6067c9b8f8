// The product's version (major.minor.build), as the installer database and
// Windows Installer's product records carry it, with its strict reader.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hoplark::setup {

struct Version {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint16_t build = 0;

  // Trims white space, then takes three full-stop-separated numbers (each an
  // optional "+" and decimal digits within its width) and an optional fourth
  // number of at most 65535, which is dropped.
  static std::optional<Version> parse(std::string_view text);

  // "0.4.3".
  std::string to_string() const;

  friend auto operator<=>(const Version&, const Version&) = default;
};

}  // namespace hoplark::setup
