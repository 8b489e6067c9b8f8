// COM in the multithreaded apartment and Media Foundation's lite start-up on
// the encoder's thread, and their ending with the encoder. Every start and
// every end goes through here and is counted, so what is still started can
// be read at any time.
#pragma once

#include <windows.h>

#include <cstdint>

#include "base/error.h"

namespace hoplark::host {

// COM and Media Foundation as started on one thread.
struct MfComGuard {
  DWORD thread = 0;
  bool com_started = false;
};

// Starts both on the calling thread; on failure nothing stays started. Only
// after media_foundation_available() said yes.
Result<MfComGuard> start_media_foundation();
// Ends Media Foundation, and COM when this is the thread that started it (on
// another thread COM is left alone: it belongs to its thread).
void end_media_foundation(const MfComGuard& guard);

// Starts not yet ended, over the whole process.
struct StartedCounts {
  std::int64_t com = 0;
  std::int64_t media_foundation = 0;
};
StartedCounts started_counts();

}  // namespace hoplark::host
