/*
 * Serves the service once its runtime is up. `serve_service` starts the core task in a `TaskSet`
 * and reports running. It then takes events from one channel on the calling thread, passing each
 * to a handler that updates a shared `LoopState`, until a stop notice or a failed start sets the
 * stop flag. Each started core gets a spawned task that turns its status changes into
 * `StatusChangedEvent`s on the same channel. `stop_in_order` then ends the core task, the core and
 * the runtime, each with a STOP_PENDING report whose hint comes from `stop_step_wait_hint`.
 */
#include "service/service_body.h"

#include <fmt/format.h>

namespace hoplark::host {

asio::awaitable<void> forward_status_changes(StartedCore::StatusChanges changes, Sender<ServiceEvent> sender) {
  // The wait is a statement of its own: g++ 12 miscompiles a co_await in a
  // loop's condition.
  for (;;) {
    bool changed = co_await changes();
    // The task ends when the status closes or when a send fails because nothing receives any more.
    if (!changed || !sender.send(StatusChangedEvent{})) break;
  }
}

// Worked values: a 1000 ms core task limit plus 3000 ms gives 4000 ms, which is raised to the 5000
// ms floor. A 2000 ms core stop gives exactly 5000 ms. A negative limit counts as zero, and a
// limit near the maximum saturates instead of overflowing.
std::chrono::milliseconds stop_step_wait_hint(StopStep step, const ServiceLimits& limits) {
  using std::chrono::milliseconds;
  // Logging, closing handles and the report itself around the step's wait.
  constexpr milliseconds kRoom{3000};
  constexpr milliseconds kLeast{5000};
  milliseconds limit = limits.core_task;
  // `EndCoreTask` keeps the `core_task` limit set just above.
  if (step == StopStep::StopCore) limit = limits.core_stop;
  if (step == StopStep::ShutDownRuntime) limit = limits.runtime;
  if (limit < milliseconds::zero()) limit = milliseconds::zero();
  auto hint = limit > milliseconds::max() - kRoom ? milliseconds::max() : limit + kRoom;
  return hint < kLeast ? kLeast : hint;
}

namespace {

struct LoopState {
  std::shared_ptr<StartedCore> core;
  std::unique_ptr<KeepAwake> keep_awake;
  bool failed = false;
  bool stop = false;
};

// A stop notice only sets the flag; the loop ends after the current event. A power notice
// reapplies the keep-awake setting, and is ignored before a core has started.
void on_notice(const ServiceNotice& notice, LoopState& st, ServiceBodyPorts& ports) {
  if (std::holds_alternative<StopNotice>(notice)) {
    st.stop = true;
  } else if (auto* session = std::get_if<SessionNotice>(&notice)) {
    if (session->logon) {
      ports.console_logon();
    } else {
      ports.console_refresh();
    }
  } else if (st.keep_awake) {
    st.keep_awake->apply();
  }
}

void on_core_started(CoreStartedEvent started, LoopState& st, Runtime& rt, const Sender<ServiceEvent>& sender,
                     ServiceBodyPorts& ports, const LogSink& log) {
  // A start error is logged and reported as an error event, and it ends the loop with `failed`
  // set, which `serve_service` returns.
  if (!started.core) {
    auto text = fmt::format("Hoplark's service could not start: {}", started.error);
    log(text);
    ports.report_error_event(text);
    st.failed = true;
    st.stop = true;
    return;
  }
  log("taking phones");
  started.core->start_control_server();
  // The old keep-awake object is destroyed before the new one is made, so two never exist at once.
  st.keep_awake.reset();
  st.keep_awake = ports.make_keep_awake(started.core->keep_reachable());
  rt.spawn(forward_status_changes(started.core->subscribe_status(), sender));
  st.core = std::move(started.core);
}

void on_status_changed(LoopState& st) {
  if (!st.core || !st.keep_awake) return;
  bool now = st.core->keep_reachable();
  // The setting is reapplied only when `keep_reachable` actually changed.
  if (now == st.keep_awake->setting) return;
  st.keep_awake->setting = now;
  st.keep_awake->apply();
}

asio::awaitable<void> run_core_stop(std::shared_ptr<StartedCore> core) {
  co_await core->stop();
}

void stop_in_order(LoopState& st, Runtime& rt, TaskSet& core_task, Receiver<ServiceEvent>& events,
                   ServiceBodyPorts& ports, const LogSink& log, const ServiceLimits& limits) {
  ports.report_stop_pending(stop_step_wait_hint(StopStep::EndCoreTask, limits));
  log("stopping");
  // Cancel first, then join with a time limit; a core task that overruns does not hold up the rest
  // of the stop.
  core_task.cancel_all();
  try {
    (void)block_on(rt, with_timeout(limits.core_task, core_task.join()));
  } catch (...) {
    // The wait's outcome is not used: the stop goes on.
  }
  // A core that started while the loop ended is stopped like any other.
  while (auto late = events.try_recv()) {
    // Only a late start that carries a core is adopted, and only when none is held; other queued
    // events are dropped.
    if (auto* started = std::get_if<CoreStartedEvent>(&*late); started && started->core && !st.core)
      st.core = std::move(started->core);
  }
  if (st.core) {
    ports.report_stop_pending(stop_step_wait_hint(StopStep::StopCore, limits));
    bool ended = false;
    try {
      ended = block_on(rt, with_timeout(limits.core_stop, run_core_stop(st.core)));
    } catch (...) {
      ended = false;
    }
    if (ended) {
      log("the core stopped: no phone's session left, the link closed");
    } else {
      // Milliseconds are truncated to whole seconds: 2000 gives "2 s", 1500 gives "1 s".
      log(fmt::format("the phone's session did not end within {} s", limits.core_stop.count() / 1000));
    }
    st.core.reset();
  }
  ports.report_stop_pending(stop_step_wait_hint(StopStep::ShutDownRuntime, limits));
  // The keep-awake object is dropped before the runtime shuts down with its own time limit.
  st.keep_awake.reset();
  rt.shutdown(limits.runtime);
}

}  // namespace

bool serve_service(Runtime& rt, CoreTask core_task, Receiver<ServiceEvent>& events, Sender<ServiceEvent> sender,
                   ServiceBodyPorts& ports, const LogSink& log, ServiceLimits limits) {
  TaskSet core_tasks(rt);
  core_tasks.spawn(std::move(core_task));
  ports.report_running();
  LoopState st;
  while (!st.stop) {
    auto event = events.recv_blocking();
    if (!event) break;  // cannot happen while `sender` lives
    if (auto* notice = std::get_if<ServiceNotice>(&*event)) {
      on_notice(*notice, st, ports);
    } else if (auto* started = std::get_if<CoreStartedEvent>(&*event)) {
      on_core_started(std::move(*started), st, rt, sender, ports, log);
    } else {
      on_status_changed(st);
    }
  }
  stop_in_order(st, rt, core_tasks, events, ports, log, limits);
  return st.failed;
}

}  // namespace hoplark::host
