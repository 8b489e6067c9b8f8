// The pool NV12 pictures are made into, on the GPU and in the Linux
// stand-in alike: at most six surfaces kept in the order they were made, and
// a kept one handed out again only when the pool holds the only reference.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace hoplark::host {

template <class Surface>
class SurfacePool {
 public:
  static constexpr std::size_t kLimit = 6;

  // The first kept surface no picture holds, or null.
  std::shared_ptr<Surface> take_free() const {
    for (const auto& s : kept_) {
      if (s.use_count() == 1) return s;
    }
    return nullptr;
  }
  // Keeps a new surface while there is room; past that it lives only as
  // long as the pictures made into it.
  void keep(const std::shared_ptr<Surface>& s) {
    if (kept_.size() < kLimit) kept_.push_back(s);
  }
  // Surfaces still held by pictures live on, never to be reused.
  void clear() { kept_.clear(); }
  std::size_t size() const { return kept_.size(); }

 private:
  std::vector<std::shared_ptr<Surface>> kept_;
};

}  // namespace hoplark::host
