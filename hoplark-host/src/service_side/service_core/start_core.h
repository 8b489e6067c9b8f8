// Bringing a phone core up on a freshly bound link: the sequence that the
// service and the standalone host share. What differs between them (whose
// phone list, who owns it, where the status goes) comes in as values.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "engine/engine.h"
#include "link/link.h"
#include "service_core/service_core.h"
#include "state/state.h"

namespace hoplark::host {

struct CoreStart {
  std::string pc_name;
  Records records;  // the sealed records that hold the phone list
  BookOwner owner = BookOwner::Service;
  EngineFactory engine_factory;
  LogSink log;
  // The core's status listener, made once the core exists and set before it
  // starts, so that no snapshot goes unseen.
  std::function<StatusListener(const std::shared_ptr<ServiceCore>&)> listener;
};

// Binds the link with `key`, logs its endpoint id, builds the core on it and
// starts it on the runtime this runs on. The core comes back whatever its run
// state (each caller reads that its own way); the one failure is the bind's,
// passed on unchanged.
asio::awaitable<Result<std::shared_ptr<ServiceCore>>> start_core(link::LinkBinder binder, link::HostKey key,
                                                                 CoreStart in);

}  // namespace hoplark::host
