// Control requests as the server reads them: the bytes arrive through the
// line reader in pieces of any size; each line gives a request or a refusal,
// and a request written back reads as the same request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "control/control.h"

using namespace hoplark::host;

namespace {
class Pieces : public PipeReader {
 public:
  Pieces(std::span<const std::uint8_t> bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  hoplark::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (buffer.size() > 512) __builtin_trap();
    std::size_t n = std::min({buffer.size(), step_, bytes_.size()});
    if (n > 0) std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t step_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Pieces pipe(std::span(data + 1, size - 1), data[0] % 100 + 1);
  LineReader reader(pipe, kRequestLineLimit);
  // A full buffer without a line feed stays too long for good (the server
  // then drops the connection); a dropped line that had its line feed lets
  // the next line through.
  bool last_too_long = false;
  for (;;) {
    auto out = reader.read_line();
    if (std::holds_alternative<LineReader::Closed>(out)) break;
    if (std::holds_alternative<LineReader::TooLong>(out)) {
      if (last_too_long) break;
      last_too_long = true;
      continue;
    }
    last_too_long = false;
    const auto* line = std::get_if<std::string>(&out);
    if (!line) __builtin_trap();
    if (line->size() > kRequestLineLimit) __builtin_trap();
    auto request = parse_request_line(*line);
    if (!request) continue;
    auto again = parse_request_line(encode_request_line(*request));
    if (!again || !(*again == *request)) __builtin_trap();
  }
  return 0;
}
