// The global operator new and delete of a test program that looks into heap
// blocks as they go back to the heap: one hook, called with each block just
// before it is freed, which may keep the block instead. The heap check
// ("base_testing/heap_check.h") and the freed-block watch
// ("base_testing/freed_blocks.h") are its two uses; include one of them in
// exactly one file of a test program. Every block of that program then comes
// from malloc and goes back through free, so AddressSanitizer no longer tells
// a block of new from one of new[] or malloc there: only a program that links
// hoplark_replaced_heap may include this, and its tests are best kept to
// those that need it.
#pragma once

#ifndef HOPLARK_REPLACED_HEAP
#error "only a test program that links hoplark_replaced_heap replaces operator new and delete"
#endif

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace hoplark::base_testing {

// Called, while set, with each block and its size (block_size) just before it
// is freed. True keeps the block from the heap: the hook then owns it and
// frees it with std::free.
using ReleaseHook = bool (*)(unsigned char* block, std::size_t size);
inline std::atomic<ReleaseHook> g_release_hook{nullptr};

// Defined by the one file of a program that includes this: a second file
// that does (the heap check in one, the freed-block watch in another) fails
// the link by this name.
extern const char one_file_replaces_the_heap = 0;

// The bytes a live block of this heap holds: what was asked for or more.
// (Not a pointer to const: g++ would take the call for a read of a new
// block's bytes before they are written.)
inline std::size_t block_size(void* block) {
#ifdef _WIN32
  return _msize(block);
#else
  return malloc_usable_size(block);
#endif
}

namespace detail {
// Every block starts zeroed, so a block holds a pattern only when its own
// owner wrote it: a block an earlier check released unwiped (its own plain
// copy) and the heap hands out again must not show that copy to a later check
// as a block of its run. (AddressSanitizer fills the start of each new block
// itself; ThreadSanitizer and the Windows heap do not.)
inline void* new_block(std::size_t n) noexcept {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) std::memset(p, 0, block_size(p));
  return p;
}

inline void release_block(void* p) noexcept {
  if (p == nullptr) return;
  ReleaseHook hook = g_release_hook.load();
  if (hook != nullptr && hook(static_cast<unsigned char*>(p), block_size(p))) return;
  std::free(p);
}
}  // namespace detail

}  // namespace hoplark::base_testing

void* operator new(std::size_t n) {
  void* p = hoplark::base_testing::detail::new_block(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// The standard library's temporary buffers (stable_sort, for one) come from
// the nothrow form; it must pair with the delete below.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return hoplark::base_testing::detail::new_block(n);
}
void operator delete(void* p) noexcept {
  hoplark::base_testing::detail::release_block(p);
}
void operator delete(void* p, std::size_t) noexcept {
  hoplark::base_testing::detail::release_block(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  hoplark::base_testing::detail::release_block(p);
}
