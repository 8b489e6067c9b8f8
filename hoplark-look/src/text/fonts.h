// The two embedded fonts as HarfBuzz fonts. A font is made afresh for each
// call that needs one, over the embedded bytes (never copied), at the Type's
// variation coordinates; the kit keeps no font cache.
#pragma once

#include <hb.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "text/type.h"

namespace hoplark::look {

// Archivo comes as two files, its latin and latin-ext subsets: a character
// that the first lacks is taken from the second. Hand has one face.
class Font {
 public:
  int face_count() const { return static_cast<int>(faces_.size()); }
  hb_font_t* face(int index) const { return faces_[static_cast<std::size_t>(index)].get(); }
  // Of the first face; the faces of one family share their metrics.
  unsigned units_per_em() const { return units_per_em_; }

 private:
  friend Font load_font(const Type& type);
  struct Destroy {
    void operator()(hb_font_t* font) const { hb_font_destroy(font); }
  };
  std::vector<std::unique_ptr<hb_font_t, Destroy>> faces_;
  unsigned units_per_em_ = 0;
};

// Archivo at wght = weight held to 100..900 and wdth = width held to 62..125.
// An embedded font that does not parse stops the process: it is a constant of
// the build.
Font load_font(const Type& type);

// The font licence text (SIL Open Font License) shipped with the family.
std::span<const std::uint8_t> font_licence(Family family);

}  // namespace hoplark::look
