// What the encoder needs of a Windows picture: its NV12 texture on the
// capture's Direct3D 11 device. The capture's pictures implement it; a
// picture whose surface holds NV12 bytes in memory instead
// (Nv12MemorySurface) is copied into the encoder's buffers directly.
#pragma once

#include "video_loop/picture_source.h"

struct ID3D11Texture2D;

namespace hoplark::host {

class TexturePictureSurface : public PictureSurface {
 public:
  // Borrowed: the texture lives as long as the surface.
  virtual ID3D11Texture2D* texture() const = 0;
};

}  // namespace hoplark::host
