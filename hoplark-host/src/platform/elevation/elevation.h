// Whether input sent now would reach the window in front: Windows drops
// input to an elevated process's window from a process that is not elevated.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/log.h"

namespace hoplark::host {

// What the elevation probe asks the system.
class ProcessFacts {
 public:
  virtual ~ProcessFacts() = default;
  virtual Result<bool> self_elevated() const = 0;
  // The process that owns the window in front; none without a window or
  // when its process id reads 0.
  virtual std::optional<std::uint32_t> foreground_process() const = 0;
  virtual Result<bool> process_elevated(std::uint32_t pid) const = 0;
};

// The platform's facts (on Linux: never a window in front).
std::shared_ptr<const ProcessFacts> system_process_facts();

// Whether the window in front belongs to an elevated process while this one
// is not, so that input to it would be dropped by Windows anyway. Each failure
// to find out is logged once per process in front.
class ElevationProbe {
 public:
  ElevationProbe(LogSink log, std::shared_ptr<const ProcessFacts> facts = system_process_facts());
  bool self_elevated() const { return self_elevated_; }
  bool foreground_is_elevated() const;

 private:
  LogSink log_;
  std::shared_ptr<const ProcessFacts> facts_;
  bool self_elevated_ = false;
  mutable std::mutex mutex_;
  mutable std::optional<std::uint32_t> last_failed_pid_;
};

}  // namespace hoplark::host
