/*
 * Formats a Type as text and reads its font metrics from face 0 of the loaded font through
 * HarfBuzz. Values are scaled from font units to design pixels by size over units per em.
 * center_offset uses those metrics to place the baseline in a line box.
 */
#include "text/type.h"

#include <hb-ot.h>
#include <hb.h>

#include <fmt/format.h>

#include "text/fonts.h"

namespace hoplark::look {

const char* family_name(Family family) {
  // Any value other than Hand names Archivo.
  return family == Family::Hand ? "Hand" : "Archivo";
}

std::string Type::diagnostic() const {
  return fmt::format("Type {{ family: {}, weight: {}, width: {}, size: {}, tracking: {}, line_height: {} }}",
                     family_name(family), weight, width, size, tracking, line_height);
}

TypeMetrics Type::metrics() const {
  const Font font = load_font(*this);
  hb_font_t* face = font.face(0);
  const float k = size / static_cast<float>(font.units_per_em());
  hb_font_extents_t extents{};
  hb_font_get_h_extents(face, &extents);
  // The capital height of the OS/2 table (version 2 and later); a font without
  // one uses its ascender.
  hb_position_t cap_height = extents.ascender;
  hb_position_t value = 0;
  // Nonzero only when the font provides a capital height; otherwise the ascender set above stays.
  if (hb_ot_metrics_get_position(face, HB_OT_METRICS_TAG_CAP_HEIGHT, &value)) cap_height = value;
  // HarfBuzz gives the descender as negative, so it is negated to be positive below the baseline.
  return TypeMetrics{static_cast<float>(extents.ascender) * k, static_cast<float>(-extents.descender) * k,
                     static_cast<float>(cap_height) * k};
}

float Type::center_offset() const {
  const TypeMetrics m = metrics();
  // Example: size 16, line_height 1.2, ascent 14 and descent 4 give (19.2 − 18) / 2 + 14 = 14.6.
  return (line_height * size - (m.ascent + m.descent)) * 0.5f + m.ascent;
}

}  // namespace hoplark::look
