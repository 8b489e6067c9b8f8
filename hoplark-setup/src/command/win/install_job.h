// One installation attempt, on a thread of its own: the embedded database is
// written into a private folder, checked again on disk, installed by an
// elevated msiexec whose log is followed for progress, and cleaned up. Every
// step is reported through the EventQueue, ending in exactly one Cancelled,
// Failed or Finished.
#pragma once

#include <memory>

#include "model/event_queue.h"
#include "model/model.h"

namespace hoplark::setup {

// The install thread's entry: the whole attempt. Lets go of the job's queue
// when done.
void install_thread_main(InstallJob job);

}  // namespace hoplark::setup
