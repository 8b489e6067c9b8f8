/*
 * Starts and ends COM and Media Foundation for the encoder's thread, keeping process-wide atomic
 * counts of the starts not yet ended.
 */
#include "encoding/win/mf_startup.h"

#include <objbase.h>

#include <atomic>

#include "encoding/win/mf_library.h"
#include "picture/step_error.h"

namespace hoplark::host {

namespace {

constexpr ULONG kMfVersion = 0x00020070;

std::atomic<std::int64_t> com_started{0};
std::atomic<std::int64_t> media_foundation_started{0};

}  // namespace

Result<MfComGuard> start_media_foundation() {
  // S_FALSE (already started here) is a start of our own to end as well.
  bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  if (com) ++com_started;
  // When Media Foundation fails to start, COM started here is undone, so the failure leaves
  // nothing counted.
  if (HRESULT hr = mf_functions().startup(kMfVersion, MFSTARTUP_LITE); FAILED(hr)) {
    if (com) {
      CoUninitialize();
      --com_started;
    }
    return fail(gave_text("MFStartup", hr));
  }
  ++media_foundation_started;
  return MfComGuard{GetCurrentThreadId(), com};
}

void end_media_foundation(const MfComGuard& guard) {
  mf_functions().shutdown();
  --media_foundation_started;
  // CoUninitialize runs only on the thread that initialised COM. From another thread only Media
  // Foundation is shut down, and the COM count stays.
  if (guard.com_started && GetCurrentThreadId() == guard.thread) {
    CoUninitialize();
    --com_started;
  }
}

StartedCounts started_counts() {
  return {com_started.load(), media_foundation_started.load()};
}

}  // namespace hoplark::host
