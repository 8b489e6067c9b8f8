// The text style of the installer (`Type`): which embedded font, its weight
// and width, size, tracking and line height, and the font metrics at those
// values.
#pragma once

#include <cstdint>
#include <string>

namespace hoplark::look {

enum class Family : std::uint8_t { Archivo = 0, Hand = 1 };

// "Archivo" or "Hand".
const char* family_name(Family family);

// Design pixels; descent is positive below the baseline.
struct TypeMetrics {
  float ascent = 0, descent = 0, cap_height = 0;
};

struct Type {
  Family family = Family::Archivo;
  float weight = 600;       // Archivo's wght axis; ignored for Hand
  float width = 100;        // Archivo's wdth axis; ignored for Hand
  float size = 16;          // one em, in design pixels
  float tracking = 0;       // extra advance after every glyph but the last, as a fraction of size
  float line_height = 1.2;  // height of a line box, as a multiple of size

  // "Type" followed by every field with its name and value; two Types that
  // differ in any field have different texts.
  std::string diagnostic() const;
  TypeMetrics metrics() const;
  // The baseline's distance from the top of a line box in which the box from
  // ascent to descent is centred.
  float center_offset() const;

  friend bool operator==(const Type&, const Type&) = default;
};

}  // namespace hoplark::look
