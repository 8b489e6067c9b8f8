// Shaping a string into positioned glyphs (HarfBuzz, direction, script and
// language guessed from the text), its width with tracking, and greedy and
// balanced line wrapping at spaces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "text/type.h"

namespace hoplark::look {

// Design pixels from the pen origin (the start of the baseline), y downwards.
// `face` is the index of the family's face that holds the glyph (Archivo's
// second face has the latin-ext letters).
struct PositionedGlyph {
  float x = 0;
  std::uint16_t glyph = 0;
  float y = 0;
  std::uint8_t face = 0;
};

struct ShapedRun {
  std::vector<PositionedGlyph> glyphs;  // in the shaper's output order
  float width = 0;                      // advance width; tracking falls between glyphs only
};

ShapedRun shape_run(std::string_view text, const Type& type);
float text_width(std::string_view text, const Type& type);

// Splits at spaces (U+0020 only; runs of them and leading or trailing ones
// vanish) and fills each line while its shaped width stays within max_width.
// A word is never broken, so a line holding one long word may be wider.
std::vector<std::string> wrap_lines(std::string_view text, const Type& type, float max_width);
// The lines of a short paragraph made about equally long: the narrowest
// width (by bisection) that wraps into no more lines than `width` does.
std::vector<std::string> balance_lines(std::string_view text, const Type& type, float width);

}  // namespace hoplark::look
