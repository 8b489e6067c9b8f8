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

// The install thread's entry: run_install with the job's parts.
void install_thread_main(InstallJob job);

// The whole attempt, ending in its one final event. Lets go of `queue` when
// done. `for_tests` is the job's own switch for tests; the product leaves it
// as it is.
void run_install(std::shared_ptr<EventQueue> queue, WindowHandle window, const EmbeddedDatabase& database,
                 const Version& own_version, InstallJob::ForTests for_tests = {});

}  // namespace hoplark::setup
