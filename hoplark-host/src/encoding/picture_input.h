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
#include "encoding/video_encoder.h"

struct ID3D11Texture2D;

namespace hoplark::host {

// A picture whose NV12 bytes are a texture on the capture's device.
class TexturePictureSurface : public PictureSurface {
 public:
  // Borrowed: the texture lives as long as the surface.
  virtual ID3D11Texture2D* texture() const = 0;
};

// A picture surface whose NV12 bytes lie in memory: `height` rows of luma,
// then height - height / 2 rows of interleaved chroma, `pitch` bytes apart.
class Nv12MemorySurface : public PictureSurface {
 public:
  struct View {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::uint32_t pitch = 0;
  };
  virtual View nv12() const = 0;
};

// The texture handed to the transform as it is.
struct TextureInput {
  ID3D11Texture2D* texture = nullptr;
};
// The texture copied into the encoder's memory through the staging texture.
struct StagedTextureInput {
  ID3D11Texture2D* texture = nullptr;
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
