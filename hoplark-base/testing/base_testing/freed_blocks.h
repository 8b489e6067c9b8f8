// A test program's global allocator that can keep the blocks freed while a
// watch is on instead of handing them back to the heap: each is filled with a
// pattern, and the watch later names every one that was written after it was
// freed. A thread that outlives what it worked on, and still writes into it,
// shows as a changed byte, however late it runs. Include it in exactly one
// file of a test program: it replaces the global operator new and delete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace hoplark::base_testing {

// A byte of a freed block that no longer holds the pattern: the block's size
// as asked for, the offset of its first changed byte and what is there.
struct FreedBlockWrite {
  std::size_t size = 0;
  std::size_t offset = 0;
  unsigned char bytes[8] = {};
};

namespace detail {
inline constexpr unsigned char kFreedPattern = 0xA5;
// Room in front of each block for its size; it keeps the blocks as aligned
// as the heap gives them.
inline constexpr std::size_t kFreedHeader = 16;
inline constexpr std::size_t kFreedSlots = std::size_t{1} << 18;

struct FreedBlocks {
  std::atomic_flag busy;
  bool keeping = false;
  bool overflowed = false;
  std::size_t count = 0;
  unsigned char* slots[kFreedSlots] = {};
};
inline FreedBlocks g_freed;

struct FreedLock {
  FreedLock() {
    while (g_freed.busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~FreedLock() { g_freed.busy.clear(std::memory_order_release); }
  FreedLock(const FreedLock&) = delete;
  FreedLock& operator=(const FreedLock&) = delete;
};

inline std::size_t size_of(const unsigned char* base) {
  std::size_t n = 0;
  std::memcpy(&n, base, sizeof n);
  return n;
}

inline void* allocate(std::size_t n) {
  auto* base = static_cast<unsigned char*>(std::malloc(n + kFreedHeader));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &n, sizeof n);
  return base + kFreedHeader;
}

inline void release(void* p) {
  if (p == nullptr) return;
  // Through an integer: the compiler, seeing an object of a known size
  // inlined into this delete, would take the header in front of it for an
  // access out of its bounds.
  auto* base = reinterpret_cast<unsigned char*>(reinterpret_cast<std::uintptr_t>(p) - kFreedHeader);
  {
    FreedLock lock;
    if (g_freed.keeping) {
      if (g_freed.count < kFreedSlots) {
        std::memset(p, kFreedPattern, size_of(base));
        g_freed.slots[g_freed.count++] = base;
        return;
      }
      g_freed.overflowed = true;
    }
  }
  std::free(base);
}
}  // namespace detail

// Keeps every block freed from its start until stop() (or its end); frees
// them when it ends. One at a time.
class FreedBlockWatch {
 public:
  FreedBlockWatch() {
    detail::FreedLock lock;
    detail::g_freed.keeping = true;
  }
  ~FreedBlockWatch() {
    stop();
    detail::FreedLock lock;
    for (std::size_t i = 0; i < detail::g_freed.count; ++i) std::free(detail::g_freed.slots[i]);
    detail::g_freed.count = 0;
    detail::g_freed.overflowed = false;
  }
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

  // Blocks freed from now on go back to the heap; those kept stay kept.
  void stop() {
    detail::FreedLock lock;
    detail::g_freed.keeping = false;
  }
  std::size_t kept() const {
    detail::FreedLock lock;
    return detail::g_freed.count;
  }
  // More blocks were freed than the watch has room for; those went back.
  bool overflowed() const {
    detail::FreedLock lock;
    return detail::g_freed.overflowed;
  }
  // The kept blocks written since they were freed, as they read now. Stops
  // the watch first: nothing is kept while the list is read (the list's own
  // blocks come from this heap too).
  std::vector<FreedBlockWrite> written() {
    stop();
    std::vector<FreedBlockWrite> found;
    for (std::size_t i = 0; i < detail::g_freed.count; ++i) {
      const unsigned char* base = detail::g_freed.slots[i];
      const std::size_t size = detail::size_of(base);
      const unsigned char* block = base + detail::kFreedHeader;
      for (std::size_t at = 0; at < size; ++at) {
        if (block[at] == detail::kFreedPattern) continue;
        FreedBlockWrite w;
        w.size = size;
        w.offset = at;
        for (std::size_t k = 0; k < sizeof w.bytes && at + k < size; ++k) w.bytes[k] = block[at + k];
        found.push_back(w);
        break;
      }
    }
    return found;
  }
};

}  // namespace hoplark::base_testing

void* operator new(std::size_t n) {
  void* p = hoplark::base_testing::detail::allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return hoplark::base_testing::detail::allocate(n);
}
void operator delete(void* p) noexcept {
  hoplark::base_testing::detail::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  hoplark::base_testing::detail::release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  hoplark::base_testing::detail::release(p);
}
