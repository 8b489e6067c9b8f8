// How a picture reaches the encoder on its input path. The capture's pictures
// are NV12 textures on its Direct3D 11 device: a transform that takes
// textures gets the texture itself, any other one a copy made through the
// staging texture. A surface whose NV12 rows lie in memory is copied from
// there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "encoding/transform.h"
#include "picture/picture.h"

namespace hoplark::host {

// The texture (TexturePictureSurface's handle) handed to the transform as it is.
struct TextureInput {
  void* texture = nullptr;
};
// The texture copied into the encoder's memory through the staging texture.
struct StagedTextureInput {
  void* texture = nullptr;
};
// Rows copied from memory.
struct MemoryInput {
  Nv12MemorySurface::View rows;
};
using PictureInput = std::variant<TextureInput, StagedTextureInput, MemoryInput>;

// How `picture` is read on `path`; `staging` says whether the encoder has a
// staging texture to copy textures through. The error is the encode's text.
std::expected<PictureInput, std::string> picture_input(InputPath path, const Picture& picture, bool staging);

}  // namespace hoplark::host
