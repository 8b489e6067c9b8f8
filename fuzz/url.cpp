// The URL reader behind relay settings: any text is read or refused, and a
// URL that was read reads back the same from its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/quic/quic.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = hoplark::link::parse_url(text);
  if (url) {
    auto again = hoplark::link::parse_url(url->text());
    if (!again || !(*again == *url)) std::abort();
  }
  return 0;
}
