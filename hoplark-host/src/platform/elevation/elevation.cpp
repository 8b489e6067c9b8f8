/*
 * Reads this process's elevation once at construction, then answers each query by asking the facts
 * for the process in front and its elevation. Failed reads are logged only when the failing pid
 * differs from the one last logged.
 */
#include "elevation/elevation.h"

#include <fmt/format.h>

namespace hoplark::host {

ElevationProbe::ElevationProbe(LogSink log, std::shared_ptr<const ProcessFacts> facts)
    : log_(std::move(log)), facts_(std::move(facts)) {
  auto self = facts_->self_elevated();
  if (self) {
    self_elevated_ = *self;
  } else {
    log_(fmt::format("elevation: this process's token could not be read ({}): taken as not elevated",
                     self.error().to_string()));
  }
}

bool ElevationProbe::foreground_is_elevated() const {
  // Windows drops input only from a process that is not elevated, so an elevated host never
  // reports a blocker.
  if (self_elevated_) return false;
  auto pid = facts_->foreground_process();
  if (!pid) return false;
  auto elevated = facts_->process_elevated(*pid);
  if (elevated) return *elevated;
  std::lock_guard lock(mutex_);
  // The mutex guards only this remembered pid, so a repeated failure for the same process stays
  // silent while a new pid logs again.
  if (last_failed_pid_ != *pid) {
    last_failed_pid_ = *pid;
    log_(fmt::format(
        "elevation: the process of the window in front (pid {}) could not be read ({}): taken as not elevated", *pid,
        elevated.error().to_string()));
  }
  return false;
}

}  // namespace hoplark::host
