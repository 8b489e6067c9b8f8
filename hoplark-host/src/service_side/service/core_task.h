// The service's core task and its running core as the body sees it.
#pragma once

#include <functional>
#include <memory>

#include "process_engine/helper_process.h"
#include "service/service.h"
#include "service/service_body.h"

namespace hoplark::host {

// Starts the control pipe's server for the running core.
using ControlServerStart = std::function<void(const std::shared_ptr<CoreHost>&)>;

// The body's view of a core started by run_service_core.
std::shared_ptr<StartedCore> started_core_of(std::shared_ptr<CoreHost> host, ControlServerStart start_control);

// Runs the core and sends CoreStarted with the running core, or with the
// start error and all its causes.
asio::awaitable<void> run_core_and_report(CoreRunInputs inputs, Sender<ServiceEvent> sender,
                                          ControlServerStart start_control);

// The service's engine factory: one process engine per phone session, with
// the phone's owner (absent stays absent).
EngineFactory make_process_engine(HelperStarter starter, std::shared_ptr<ConsoleWatch> console, LogSink log);

}  // namespace hoplark::host
