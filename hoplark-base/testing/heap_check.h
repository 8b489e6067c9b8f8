// Lets a test program look into each heap block just before it goes back to
// the heap, to show that what held a secret was wiped. Include it in exactly
// one file of a test program (POSIX only): it replaces the global operator
// new and delete.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <span>

namespace hoplark::testing {

// Called, while set, with each block and its size just before it is freed.
using ReleaseHook = void (*)(const unsigned char* block, std::size_t size);
inline std::atomic<ReleaseHook> g_release_hook{nullptr};

inline void before_release(void* p) {
  auto hook = g_release_hook.load();
  if (p != nullptr && hook != nullptr) hook(static_cast<const unsigned char*>(p), malloc_usable_size(p));
}

namespace detail {
inline std::array<unsigned char, 16> g_pattern{};
inline std::size_t g_pattern_size = 0;
inline std::atomic<int> g_holding{0};
inline void count_if_holding(const unsigned char* block, std::size_t size) {
  const unsigned char* end = block + size;
  if (std::search(block, end, g_pattern.begin(), g_pattern.begin() + g_pattern_size) != end) ++g_holding;
}
}  // namespace detail

// The number of blocks released while `body` runs that still held `pattern`
// (at most 16 bytes).
template <class F>
int released_blocks_holding(std::span<const unsigned char> pattern, F&& body) {
  detail::g_pattern_size = std::min(pattern.size(), detail::g_pattern.size());
  std::copy_n(pattern.begin(), detail::g_pattern_size, detail::g_pattern.begin());
  detail::g_holding = 0;
  g_release_hook = &detail::count_if_holding;
  body();
  g_release_hook = nullptr;
  return detail::g_holding.load();
}

}  // namespace hoplark::testing

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  hoplark::testing::before_release(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  hoplark::testing::before_release(p);
  std::free(p);
}
// The standard library's temporary buffers (stable_sort, for one) come from
// the nothrow form; it must pair with the delete above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  hoplark::testing::before_release(p);
  std::free(p);
}
