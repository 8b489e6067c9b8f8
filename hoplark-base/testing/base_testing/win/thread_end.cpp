// A fiber-local slot's callback, not a thread_local destructor: with this
// toolchain's emulated thread-local storage those run on freed storage.
#include "base_testing/thread_end.h"

#include <windows.h>

#include <cstdlib>

namespace hoplark::base_testing {
namespace {

void WINAPI thread_ended(void* promise) {
  if (promise != nullptr) static_cast<std::promise<void>*>(promise)->set_value();
}

DWORD thread_end_slot() {
  static const DWORD slot = FlsAlloc(thread_ended);
  return slot;
}

}  // namespace

void set_when_thread_ends(std::promise<void>& ended) {
  if (thread_end_slot() == FLS_OUT_OF_INDEXES || !FlsSetValue(thread_end_slot(), &ended)) std::abort();
}

}  // namespace hoplark::base_testing
