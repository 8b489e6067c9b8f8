// The capture's NV12 conversion as a cache and a pool: the GPU's video
// processor is built once per (composed texture, sizes) key and rebuilt when
// the key changes; NV12 surfaces are kept in a pool of six and a pooled one
// is reused only when no picture holds it any more. The GPU calls sit behind
// VideoProcessorPort, so the rules are the same on every device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "compose/surface_pool.h"
#include "picture/picture.h"
#include "picture/step_error.h"

namespace hoplark::host {

// The compose pipeline's output: the texture (an ID3D11Texture2D* on
// Windows), the number it was made as, and its size.
struct ComposedPicture {
  void* texture = nullptr;
  std::uint64_t number = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What a video processor is built for.
struct ProcessorKey {
  std::uint32_t input_width = 0, input_height = 0;
  std::uint32_t output_width = 0, output_height = 0;
  std::uint64_t texture_number = 0;
  friend bool operator==(const ProcessorKey&, const ProcessorKey&) = default;
};

template <class T>
using StepResult = std::expected<T, CaptureStepError>;

// The GPU's side of the conversion.
class VideoProcessorPort {
 public:
  virtual ~VideoProcessorPort() = default;
  // Builds the processor and its input view of `composed` for `key`; on
  // failure nothing of it is left.
  virtual StepResult<void> build(const ProcessorKey& key, const ComposedPicture& composed) = 0;
  virtual void drop() = 0;
  // A new NV12 texture of that size: the encoder reads pictures as textures.
  virtual StepResult<std::shared_ptr<TexturePictureSurface>> make_surface(std::uint32_t width,
                                                                          std::uint32_t height) = 0;
  // Scales and converts the composed picture into `surface`.
  virtual StepResult<void> convert_into(TexturePictureSurface& surface) = 0;
};

class Nv12Converter {
 public:
  static constexpr std::size_t kPoolLimit = SurfacePool<TexturePictureSurface>::kLimit;

  explicit Nv12Converter(std::unique_ptr<VideoProcessorPort> port) : port_(std::move(port)) {}

  // Another size drops the processor and the pool; pictures made before keep
  // their own surfaces, which are never reused.
  void set_output_size(std::uint32_t width, std::uint32_t height);
  // Fails with "no output size yet" before the first set_output_size.
  StepResult<Picture> convert(const ComposedPicture& composed);

  std::size_t pooled() const { return pool_.size(); }

 private:
  void drop_state();

  std::unique_ptr<VideoProcessorPort> port_;
  SurfacePool<TexturePictureSurface> pool_;
  std::optional<ProcessorKey> key_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace hoplark::host
