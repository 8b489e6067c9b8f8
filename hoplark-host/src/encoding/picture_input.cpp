/*
 * Picks how one picture is read on the encoder's input path. On the texture path, a texture
 * surface goes in as it is. On the memory path, a texture is copied through staging when there is
 * a staging texture, and an NV12 memory surface is copied from its rows. Anything else comes back
 * as an error text.
 */
#include "encoding/picture_input.h"

namespace hoplark::host {

std::expected<PictureInput, std::string> picture_input(InputPath path, const Picture& picture, bool staging) {
  const auto* textured = dynamic_cast<const TexturePictureSurface*>(picture.surface.get());
  void* texture = textured != nullptr ? textured->texture() : nullptr;
  switch (path) {
    case InputPath::None:
      break;
    case InputPath::Textures:
      if (texture == nullptr) return std::unexpected("a picture without a Direct3D 11 texture");
      return TextureInput{texture};
    case InputPath::SystemMemory:
      // A texture is preferred over memory rows, but only when there is a staging texture to copy
      // it through; otherwise the surface must be an NV12 memory one.
      if (texture != nullptr && staging) return StagedTextureInput{texture};
      if (const auto* memory = dynamic_cast<const Nv12MemorySurface*>(picture.surface.get()))
        return MemoryInput{memory->nv12()};
      return std::unexpected("a picture the encoder cannot read");
  }
  // Reached for InputPath::None, whose case breaks out of the switch.
  return std::unexpected("the encoder was not given a way to take pictures");
}

}  // namespace hoplark::host
