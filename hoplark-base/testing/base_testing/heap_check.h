// Lets a test program look into each heap block just before it goes back to
// the heap, to show that what held a secret was wiped. Include it in exactly
// one file of a test program of its own, which links
// hoplark_replaced_heap: it replaces the global operator new and delete
// ("base_testing/replaced_heap.h").
#pragma once

// The freed-block watch takes the same release hook: in one program, the
// later one to start would turn the other off without a word.
#ifdef HOPLARK_FREED_BLOCK_WATCH
#error "a test program uses the heap check or the freed-block watch, not both: they share one release hook"
#endif
#define HOPLARK_HEAP_CHECK

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <span>

#include "base_testing/replaced_heap.h"

namespace hoplark::base_testing {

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

inline bool count_if_holding(unsigned char* block, std::size_t size) {
  HeapCheckRecord* check = g_running.load();
  if (check == nullptr) return false;
  const unsigned char* start = block;
  const unsigned char* end = start + size;
  if (std::search(start, end, check->pattern.begin(), check->pattern.begin() + check->size) != end) ++check->holding;
  return false;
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
