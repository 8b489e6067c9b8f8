// A QR code drawn with text for a terminal: two module rows a line, with
// half-block characters, light modules drawn and dark ones left blank (a
// dark terminal shows them dark), inside a quiet zone of light modules.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace hoplark::host {

inline constexpr int kQrQuietModules = 2;

// The symbol of `text` (8-bit mode, error correction M). The result may hold
// a secret in picture form: the caller wipes it once shown.
Result<std::string> qr_text(std::string_view text);

}  // namespace hoplark::host
