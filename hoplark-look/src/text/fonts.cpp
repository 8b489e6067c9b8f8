/*
 * Turns the embedded font bytes into HarfBuzz fonts. Each face reads the compiled-in bytes in
 * place, and Archivo's two subsets get the same variation coordinates so that they match.
 */
#include "text/fonts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "text/embedded.h"

namespace hoplark::look {

namespace {

hb_font_t* make_face(const unsigned char* bytes, std::size_t size) {
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes), static_cast<unsigned>(size),
                                   HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  hb_face_t* face = hb_face_create(blob, 0);
  // The face keeps its own reference to the blob, as the font does to the face below, so dropping
  // these references leaves the font owning them.
  hb_blob_destroy(blob);
  // HarfBuzz yields an empty face rather than failing, so a glyph count of 0 is how a bad parse
  // shows.
  if (hb_face_get_glyph_count(face) == 0) {
    std::fputs("the embedded font parses\n", stderr);
    std::abort();
  }
  hb_font_t* font = hb_font_create(face);
  hb_face_destroy(face);
  return font;
}

}  // namespace

Font load_font(const Type& type) {
  Font font;
  if (type.family == Family::Hand) {
    font.faces_.emplace_back(make_face(embedded::kGochiHand, embedded::kGochiHandSize));
  } else {
    const hb_variation_t coordinates[] = {
        {HB_TAG('w', 'g', 'h', 't'), std::clamp(type.weight, 100.0f, 900.0f)},
        {HB_TAG('w', 'd', 't', 'h'), std::clamp(type.width, 62.0f, 125.0f)},
    };
    font.faces_.emplace_back(make_face(embedded::kArchivoLatin, embedded::kArchivoLatinSize));
    font.faces_.emplace_back(make_face(embedded::kArchivoLatinExt, embedded::kArchivoLatinExtSize));
    for (const auto& face : font.faces_) hb_font_set_variations(face.get(), coordinates, 2);
  }
  font.units_per_em_ = hb_face_get_upem(hb_font_get_face(font.face(0)));
  return font;
}

std::span<const std::uint8_t> font_licence(Family family) {
  // Any family other than Hand gets Archivo's licence.
  if (family == Family::Hand) return {embedded::kOflGochiHand, embedded::kOflGochiHandSize};
  return {embedded::kOflArchivo, embedded::kOflArchivoSize};
}

}  // namespace hoplark::look
