// Batches of typed text as the mapping makes them: each UTF-16 unit pressed
// and released as a Unicode key event.
#pragma once

#include <string_view>

#include "steps/input_step.h"

namespace hoplark::input {

inline Steps typed_units(std::u16string_view text) {
  Steps out;
  for (char16_t u : text) {
    out.push_back(TextUnit{true, static_cast<std::uint16_t>(u)});
    out.push_back(TextUnit{false, static_cast<std::uint16_t>(u)});
  }
  return out;
}

inline Steps key_tap(std::uint16_t scan, bool extended = false) {
  return Steps{ScanKey{extended, true, scan}, ScanKey{extended, false, scan}};
}

}  // namespace hoplark::input
