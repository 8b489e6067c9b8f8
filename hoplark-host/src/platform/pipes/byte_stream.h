// The plain byte source and sink that a pipe end offers, so the loops that
// read and write the helper pipe run over a Windows named pipe, a Unix socket
// or a test's fake alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace hoplark::host {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Some bytes into `buffer`; 0 is the end of the stream.
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes some of `bytes` (at least one for a non-empty span) or fails.
  virtual IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  virtual IoResult<void> flush() { return {}; }
};

// Repeats `write` until every byte is taken; a write that takes nothing fails
// with the kind WriteZero.
IoResult<void> write_all(ByteWriter& out, std::span<const std::uint8_t> bytes);

// How the helper launcher shows an I/O error: "0x" and eight lower-case hex
// digits of its system code when it has one, else its kind's name
// ("BrokenPipe").
std::string io_error_text(const IoError& error);

}  // namespace hoplark::host
