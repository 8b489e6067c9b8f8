/*
 * Replaces global new and delete with malloc and free, counting each new in a relaxed atomic
 * unless the calling thread has opted out through its thread-local flag.
 */
#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> g_allocations{0};
thread_local bool t_not_counted = false;

}  // namespace

namespace hoplark::bench {

std::uint64_t allocations() {
  return g_allocations.load(std::memory_order_relaxed);
}

void stop_counting_this_thread() {
  t_not_counted = true;
}

}  // namespace hoplark::bench

void* operator new(std::size_t n) {
  if (!t_not_counted) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // Zero bytes becomes one, because malloc(0) may return null, which would throw here.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
