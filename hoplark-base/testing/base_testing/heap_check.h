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
#include <cstring>
#include <new>
#include <span>

namespace hoplark::base_testing {

// Called, while set, with each block and its size just before it is freed.
using ReleaseHook = void (*)(const unsigned char* block, std::size_t size);
inline std::atomic<ReleaseHook> g_release_hook{nullptr};

inline void before_release(void* p) {
  auto hook = g_release_hook.load();
  if (p != nullptr && hook != nullptr) hook(static_cast<const unsigned char*>(p), malloc_usable_size(p));
}

namespace detail {
// One check's pattern and count. A record is never freed: a thread that
// outlives its test (some are detached by design) may still be inside the
// hook with the record it loaded, so that record must stay readable, and such
// a thread counts into its own check's record, never into a later one's.
struct HeapCheckRecord {
  std::array<unsigned char, 16> pattern{};
  std::size_t size = 0;
  std::atomic<int> holding{0};
  HeapCheckRecord* older = nullptr;  // keeps every record reachable for LeakSanitizer
};
inline std::atomic<HeapCheckRecord*> g_running{nullptr};
inline std::atomic<HeapCheckRecord*> g_records{nullptr};

inline void count_if_holding(const unsigned char* block, std::size_t size) {
  HeapCheckRecord* check = g_running.load();
  if (check == nullptr) return;
  const unsigned char* end = block + size;
  if (std::search(block, end, check->pattern.begin(), check->pattern.begin() + check->size) != end) ++check->holding;
}
}  // namespace detail

// The number of blocks released while `body` runs that still held `pattern`
// (at most 16 bytes).
template <class F>
int released_blocks_holding(std::span<const unsigned char> pattern, F&& body) {
  auto* check = static_cast<detail::HeapCheckRecord*>(std::malloc(sizeof(detail::HeapCheckRecord)));
  if (check == nullptr) throw std::bad_alloc();
  check = new (check) detail::HeapCheckRecord;
  check->size = std::min(pattern.size(), check->pattern.size());
  std::copy_n(pattern.begin(), check->size, check->pattern.begin());
  check->older = detail::g_records.load();
  while (!detail::g_records.compare_exchange_weak(check->older, check)) {
  }
  detail::g_running = check;
  g_release_hook = &detail::count_if_holding;
  body();
  g_release_hook = nullptr;
  detail::g_running = nullptr;
  return check->holding.load();
}

}  // namespace hoplark::base_testing

// Every block starts zeroed, so a block holds the pattern only when its own
// owner wrote it: a block an earlier test released unwiped (its check's own
// plain copy) and the heap hands out again must not show that copy to a later
// check as a block of its run. (AddressSanitizer fills the start of each new
// block itself; ThreadSanitizer does not.)
namespace hoplark::base_testing::detail {
inline void* zeroed_block(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p != nullptr) std::memset(p, 0, malloc_usable_size(p));
  return p;
}
}  // namespace hoplark::base_testing::detail

void* operator new(std::size_t n) {
  void* p = hoplark::base_testing::detail::zeroed_block(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  hoplark::base_testing::before_release(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  hoplark::base_testing::before_release(p);
  std::free(p);
}
// The standard library's temporary buffers (stable_sort, for one) come from
// the nothrow form; it must pair with the delete above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return hoplark::base_testing::detail::zeroed_block(n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  hoplark::base_testing::before_release(p);
  std::free(p);
}
