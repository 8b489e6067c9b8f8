/*
 * Finds the in-memory NV12 image behind a picture by a checked downcast of its surface.
 */
#include "picture/posix/cpu_picture.h"

namespace hoplark::host {

const Nv12Image* nv12_of(const Picture& picture) {
  const auto* cpu = dynamic_cast<const CpuPicture*>(picture.surface.get());
  return cpu ? &cpu->image : nullptr;
}

}  // namespace hoplark::host
