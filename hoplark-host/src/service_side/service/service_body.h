// The service's body once its runtime is up: starts the core task, reports
// RUNNING, serves the event channel on the service main thread, and stops in
// order with a time limit on every wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/channel.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/watch.h"
#include "service/keep_awake.h"
#include "service/service_events.h"

namespace hoplark::host {

struct StatusSnapshot;

// The running core as the body uses it.
class StartedCore {
 public:
  virtual ~StartedCore() = default;
  // Read under the core's settings lock, held for that read only.
  virtual bool keep_reachable() = 0;
  virtual void start_control_server() = 0;
  // A follower of the core's status: each call waits for the next change,
  // false once the status closed. It holds no reference to the core.
  using StatusChanges = std::function<asio::awaitable<bool>()>;
  virtual StatusChanges subscribe_status() = 0;
  // Ends the current phone session as disconnected and closes the link.
  virtual asio::awaitable<void> stop() = 0;
};

// The body's calls out of the portable loop.
class ServiceBodyPorts {
 public:
  virtual ~ServiceBodyPorts() = default;
  virtual void report_running() = 0;
  // One STOP_PENDING with the next check point, as a step of the stop begins.
  virtual void report_stop_pending(std::chrono::milliseconds wait_hint) = 0;
  virtual void report_error_event(const std::string& text) = 0;
  virtual void console_logon() = 0;
  virtual void console_refresh() = 0;
  virtual std::unique_ptr<KeepAwake> make_keep_awake(bool keep_reachable) = 0;
};

struct ServiceLimits {
  std::chrono::milliseconds core_task{1000};
  std::chrono::milliseconds core_stop{2000};
  std::chrono::milliseconds runtime{1000};
};

// The steps of the ordered stop, each with a time limit on its wait. Each
// begins with a STOP_PENDING report of its own, so that the service control
// manager sees the check point move during a stop that runs into every limit
// and takes longer than one wait hint.
enum class StopStep { EndCoreTask, StopCore, ShutDownRuntime };

// A step's wait hint: its limit with room for the work around the wait,
// never under the 5 s of the first report.
std::chrono::milliseconds stop_step_wait_hint(StopStep step, const ServiceLimits& limits);

// The core task: its outcome goes into the channel as CoreStarted.
using CoreTask = asio::awaitable<void>;

// Runs the body from the core task's start to the runtime's shutdown; true
// when the service failed (its core did not start).
bool serve_service(Runtime& rt, CoreTask core_task, Receiver<ServiceEvent>& events, Sender<ServiceEvent> sender,
                   ServiceBodyPorts& ports, const LogSink& log, ServiceLimits limits = {});

// The status task: one StatusChanged per change until the status closes or
// the main thread no longer receives.
asio::awaitable<void> forward_status_changes(StartedCore::StatusChanges changes, Sender<ServiceEvent> sender);

}  // namespace hoplark::host
