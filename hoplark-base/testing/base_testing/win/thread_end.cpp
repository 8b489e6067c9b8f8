// A fiber-local slot's callback, not a thread_local destructor: with this
// toolchain's emulated thread-local storage those run on freed storage.
#include "base_testing/thread_end.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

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

std::vector<std::uint64_t> process_threads() {
  std::vector<std::uint64_t> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) std::abort();
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ThreadID);
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return ids;
}

bool wait_for_thread_end(std::uint64_t id, std::chrono::milliseconds limit) {
  HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  if (thread == nullptr) return true;  // gone already
  // Windows gives an ended thread's id to later threads of any process: one
  // of another process means this process's thread of that id has ended.
  if (GetProcessIdOfThread(thread) != GetCurrentProcessId()) {
    CloseHandle(thread);
    return true;
  }
  const DWORD r = WaitForSingleObject(thread, static_cast<DWORD>(limit.count()));
  CloseHandle(thread);
  return r == WAIT_OBJECT_0;
}

}  // namespace hoplark::base_testing
