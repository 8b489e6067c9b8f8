// Control answers as a client reads them: any bytes give an answer or an
// error; an answer written back reads as the same answer, and its log form
// never shows a pairing link.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/control.h"

using namespace hoplark::host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto answer = parse_response_line(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  auto again = parse_response_line(encode_response_line(*answer));
  if (!again || !(*again == *answer)) __builtin_trap();
  if (const auto* code = std::get_if<Response::Code>(&answer->value)) {
    auto want = "Code { url: <pairing link>, expires_in_ms: " + std::to_string(code->expires_in_ms) + " }";
    if (log_text(*answer) != want) __builtin_trap();
  }
  return 0;
}
