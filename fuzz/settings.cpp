// The settings reader: any file content gives settings or a fault, never a
// crash; settings read back the same from their own text; a fault's position
// lies within the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "state/display_text.h"
#include "state/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = hoplark::host::parse_settings(text);
  if (settings) {
    auto again = hoplark::host::parse_settings(hoplark::host::render_settings(*settings));
    if (!again || *again != *settings) __builtin_trap();
  } else {
    const auto& f = settings.error();
    if (f.line < 1 || f.column > size) __builtin_trap();
    (void)hoplark::host::settings_fault_text(f);
  }
  // The display-text helpers take the same kind of outside text.
  if (hoplark::grapheme_count(hoplark::host::shorten_display_text(text)) > 40) __builtin_trap();
  return 0;
}
