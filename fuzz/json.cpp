// The shared JSON reader: any bytes give a value or a fault, never a crash,
// and a fault's position lies within the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = hoplark::parse_json(text);
  if (v) {
    // What we read we can write, and it reads back the same.
    auto again = hoplark::parse_json(hoplark::to_compact(*v));
    if (!again || *again != *v) __builtin_trap();
  } else if (v.error().column > size) {
    __builtin_trap();
  }
  return 0;
}
