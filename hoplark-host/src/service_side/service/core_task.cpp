/*
 * Bridges a running CoreHost to the service body. run_core_and_report awaits the core's start and
 * sends one CoreStartedEvent, holding either the core wrapped as a StartedCore or the start
 * error's text. make_process_engine builds the factory that gives each phone its own
 * ProcessEngine.
 */
#include "service/core_task.h"

#include "process_engine/process_engine.h"

namespace hoplark::host {

namespace {

class CoreHostStarted final : public StartedCore {
 public:
  CoreHostStarted(std::shared_ptr<CoreHost> host, ControlServerStart start_control)
      : host_(std::move(host)), start_control_(std::move(start_control)) {}

  bool keep_reachable() override {
    // Reads under the same settings lock the control view writes under.
    std::lock_guard lock(host_->settings_mu);
    return host_->settings.keep_reachable;
  }
  void start_control_server() override {
    // An empty function leaves the control server unstarted, with no error.
    if (start_control_) start_control_(host_);
  }
  StatusChanges subscribe_status() override {
    // Each call takes its own subscription; the returned function asks it for changes on each
    // call.
    return [rx = host_->status->subscribe()]() mutable { return rx.changed(); };
  }
  asio::awaitable<void> stop() override { return host_->stop(); }

 private:
  std::shared_ptr<CoreHost> host_;
  ControlServerStart start_control_;
};

}  // namespace

std::shared_ptr<StartedCore> started_core_of(std::shared_ptr<CoreHost> host, ControlServerStart start_control) {
  return std::make_shared<CoreHostStarted>(std::move(host), std::move(start_control));
}

asio::awaitable<void> run_core_and_report(CoreRunInputs inputs, Sender<ServiceEvent> sender,
                                          ControlServerStart start_control) {
  auto run = run_service_core(std::move(inputs));
  auto core = co_await std::move(run);
  if (core) {
    sender.send(CoreStartedEvent{started_core_of(std::move(*core), std::move(start_control)), {}});
  } else {
    sender.send(CoreStartedEvent{nullptr, core.error().to_string()});
  }
}

EngineFactory make_process_engine(HelperStarter starter, std::shared_ptr<ConsoleWatch> console, LogSink log) {
  return [starter = std::move(starter), console = std::move(console),
          log = std::move(log)](const Phone& phone) -> std::unique_ptr<Engine> {
    // Every engine shares the starter, console watch and log; only the owner comes from the phone.
    return std::make_unique<ProcessEngine>(starter, console, phone.owner, log);
  };
}

}  // namespace hoplark::host
