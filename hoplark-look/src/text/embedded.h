// The bytes of the embedded fonts and their licence texts, compiled in from
// files fetched at build time (see hoplark-look/fonts/fetch).
#pragma once

#include <cstddef>

namespace hoplark::look::embedded {

// Archivo, variable (wght 100..900, wdth 62..125), in its latin and latin-ext
// subsets.
extern const unsigned char kArchivoLatin[];
extern const std::size_t kArchivoLatinSize;
extern const unsigned char kArchivoLatinExt[];
extern const std::size_t kArchivoLatinExtSize;
// Gochi Hand.
extern const unsigned char kGochiHand[];
extern const std::size_t kGochiHandSize;
// Their SIL Open Font License texts.
extern const unsigned char kOflArchivo[];
extern const std::size_t kOflArchivoSize;
extern const unsigned char kOflGochiHand[];
extern const std::size_t kOflGochiHandSize;

}  // namespace hoplark::look::embedded
