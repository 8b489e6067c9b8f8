// Windows data protection (DPAPI) for sealed records: blobs bound to the
// account that runs the process, with the description "Hoplark", no extra
// entropy and never a prompt.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "state/records.h"

namespace hoplark::host::win {

std::expected<std::string, std::uint32_t> dpapi_seal(std::string_view bytes);
std::expected<std::string, std::uint32_t> dpapi_open(std::string_view sealed);

class DpapiSealer final : public Sealer {
 public:
  std::expected<std::string, std::uint32_t> seal(std::string_view bytes) const override { return dpapi_seal(bytes); }
  std::expected<std::string, std::uint32_t> open(std::string_view sealed) const override { return dpapi_open(sealed); }
};

}  // namespace hoplark::host::win
