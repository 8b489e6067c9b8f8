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

// The install thread's entry.
void install_thread_main(InstallJob job);

// The whole attempt. Lets go of `queue` when done.
void run_install(std::shared_ptr<EventQueue> queue, WindowHandle window, EmbeddedDatabase database, Version own_version,
                 bool follow_log = true);

}  // namespace hoplark::setup
