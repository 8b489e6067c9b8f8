// How far a running installation is, read from Windows Installer's verbose
// log: the milestones its script writes, in the database's sequence order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/model.h"

namespace hoplark::setup {

// The log file's bytes as UTF-8 text: UTF-16 little-endian when it starts
// with the byte-order mark FF FE (an odd last byte dropped), else UTF-8;
// whatever does not decode becomes U+FFFD.
std::string decode_log(std::span<const std::uint8_t> bytes);

// The last milestone reached: removing the old product, copying files,
// starting the service, registering the product. Each is looked for after the
// one before it, so a stray mention earlier in the log does not count.
InstallPhase log_phase(std::string_view text);

// Where `needle` occurs in `text` at or after `cursor`, relative to the cursor.
std::optional<std::size_t> find_from(std::string_view text, std::size_t cursor, std::string_view needle);

}  // namespace hoplark::setup
