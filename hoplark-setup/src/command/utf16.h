// UTF-16 text for Windows calls, kept as char16_t so that portable code and
// its native tests handle the same strings the Windows build passes on.
#pragma once

#include <string>
#include <string_view>

namespace hoplark::setup {

// Invalid UTF-8 becomes U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);

}  // namespace hoplark::setup
