// The phone list reader: any record content gives phones or a fault, never a
// crash; what it reads it writes back and reads the same; a fault's position
// lies within the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "state/phones.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto phones = hoplark::host::parse_phone_list(text);
  if (phones) {
    auto again = hoplark::host::parse_phone_list(hoplark::host::write_phone_list(*phones));
    if (!again || *again != *phones) __builtin_trap();
  } else {
    const auto& f = phones.error();
    if (f.line < 1 || f.column > size) __builtin_trap();
    (void)hoplark::host::phone_list_error_text(f);
  }
  (void)hoplark::host::limit_phone_name(text);
  return 0;
}
