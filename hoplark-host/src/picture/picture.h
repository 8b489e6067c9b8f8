// A desktop picture as the capture hands it to the encoder: a handle to an
// NV12 surface whose storage only those two look at (a GPU texture on
// Windows, memory on Linux), and the kinds of surface they agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace hoplark::host {

// The storage behind a picture; each platform's capture and encoder agree on
// the concrete kind.
class PictureSurface {
 public:
  virtual ~PictureSurface() = default;
};

// One converted desktop picture. Copies share the surface, which lives until
// the last copy is dropped.
struct Picture {
  std::shared_ptr<const PictureSurface> surface;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The capture's Direct3D 11 device as an opaque handle (an ID3D11Device*
// on Windows, borrowed for as long as the capture lives), so that an encoder
// can take its textures; null where pictures live in memory.
struct CaptureDevice {
  void* d3d11 = nullptr;
};

// A picture whose NV12 bytes are a texture on the capture's device, as an
// opaque handle like the device's: an ID3D11Texture2D* on Windows, which only
// the capture's and the encoder's win/ halves look into.
class TexturePictureSurface : public PictureSurface {
 public:
  // Borrowed: the texture lives as long as the surface.
  virtual void* texture() const = 0;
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

}  // namespace hoplark::host
