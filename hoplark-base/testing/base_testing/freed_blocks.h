// A test program's global allocator that can keep the blocks freed while a
// watch is on instead of handing them back to the heap: each is filled with a
// pattern, and the watch later names every one that was written after it was
// freed. A thread that outlives what it worked on, and still writes into it,
// shows as a changed byte, however late it runs. Include it in exactly one
// file of a test program of its own, which links hoplark_replaced_heap: it
// replaces the global operator new and delete ("base_testing/replaced_heap.h").
#pragma once

// The heap check takes the same release hook: in one program, the later one
// to start would turn the other off without a word.
#ifdef HOPLARK_HEAP_CHECK
#error "a test program uses the heap check or the freed-block watch, not both: they share one release hook"
#endif
#define HOPLARK_FREED_BLOCK_WATCH

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base_testing/replaced_heap.h"

namespace hoplark::base_testing {

// A byte of a freed block that no longer holds the pattern: the block's size
// (block_size), the offset of its first changed byte and what is there.
struct FreedBlockWrite {
  std::size_t size = 0;
  std::size_t offset = 0;
  unsigned char bytes[8] = {};
};

namespace detail {
inline constexpr unsigned char kFreedPattern = 0xA5;
inline constexpr std::size_t kFreedSlots = std::size_t{1} << 18;

// Taken by a delete only while a watch is on.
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

// The release hook while a watch is on. A delete that loaded it just before
// the watch stopped comes here after: it finds the watch off and frees.
inline bool keep_freed(unsigned char* block, std::size_t size) {
  FreedLock lock;
  if (!g_freed.keeping) return false;
  if (g_freed.count == kFreedSlots) {
    g_freed.overflowed = true;
    return false;
  }
  std::memset(block, kFreedPattern, size);
  g_freed.slots[g_freed.count++] = block;
  return true;
}
}  // namespace detail

// Keeps every block freed from its start until stop() (or its end); frees
// them when it ends. One at a time.
class FreedBlockWatch {
 public:
  FreedBlockWatch() {
    {
      detail::FreedLock lock;
      detail::g_freed.keeping = true;
    }
    g_release_hook = &detail::keep_freed;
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
    g_release_hook = nullptr;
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
      unsigned char* block = detail::g_freed.slots[i];
      const std::size_t size = block_size(block);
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
