// This program's operator new (the freed-block watch's, in
// runtime_end_test.cpp) answers a request the heap cannot give as the
// standard one does, whatever its size.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <new>

// A request too large for the heap is answered with nullptr, which the
// replaced operator new turns into std::bad_alloc, rather than ended as a
// fault by the sanitizer's allocator.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

TEST(ReplacedHeapTest, ARequestNoHeapCanGiveThrowsAndTheNothrowFormGivesNull) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The largest sizes, where a header in front of the block would wrap the
  // size malloc is asked for round to a small one, and one that does not wrap.
  for (const std::size_t size : {kMax, kMax - 15, kMax / 2 + 1}) {
    void* block = nullptr;
    EXPECT_THROW(block = ::operator new(size), std::bad_alloc) << size;
    ::operator delete(block);
    void* nothrow_block = ::operator new(size, std::nothrow);
    EXPECT_EQ(nothrow_block, nullptr) << size;
    ::operator delete(nothrow_block, std::nothrow);
  }
}

}  // namespace
