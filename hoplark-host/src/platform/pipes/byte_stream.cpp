/*
 * Drains a span through a writer, and renders an I/O error as the short text the launcher shows.
 */
#include "pipes/byte_stream.h"

namespace hoplark::host {

IoResult<void> write_all(ByteWriter& out, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = out.write(bytes);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::with_message(IoErrorKind::WriteZero, "the pipe took nothing"));
    // The min keeps subspan in range even if a writer reports more bytes than it was given.
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

std::string io_error_text(const IoError& error) {
  if (auto code = error.windows_code()) return hex_code(*code);
  return std::string(kind_name(error.kind()));
}

}  // namespace hoplark::host
