/*
 * Turns composed GPU textures into NV12 pictures through the port, keeping one video processor for
 * the current key and reusing pooled surfaces no picture holds any more.
 */
#include "capture/nv12_converter.h"

namespace hoplark::host {

void Nv12Converter::drop_state() {
  // port_->drop() is called only when a processor was built.
  if (key_) port_->drop();
  key_.reset();
  pool_.clear();
}

void Nv12Converter::set_output_size(std::uint32_t width, std::uint32_t height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  drop_state();
}

StepResult<Picture> Nv12Converter::convert(const ComposedPicture& composed) {
  if (width_ == 0 || height_ == 0) return std::unexpected(CaptureStepError::text("no output size yet"));
  // The texture number is part of the key: a new composed texture rebuilds the processor even at
  // the same sizes.
  ProcessorKey key{composed.width, composed.height, width_, height_, composed.number};
  if (key_ != key) {
    drop_state();
    // key_ stays empty on failure, so the next convert tries the build again.
    if (auto built = port_->build(key, composed); !built) return std::unexpected(built.error());
    key_ = key;
  }
  auto surface = pool_.take_free();
  if (!surface) {
    auto made = port_->make_surface(width_, height_);
    if (!made) return std::unexpected(made.error());
    surface = std::move(*made);
    pool_.keep(surface);
  }
  if (auto done = port_->convert_into(*surface); !done) return std::unexpected(done.error());
  return Picture{std::move(surface), width_, height_};
}

}  // namespace hoplark::host
