// The service's core task: reads the settings and the host key, binds the
// link, builds the phone core with its status watch and starts taking
// phones. The service body and the control code share the result.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/watch.h"
#include "engine/engine.h"
#include "link/link.h"
#include "process_engine/console_watch.h"
#include "service_core/service_core.h"
#include "state/state.h"

namespace hoplark::host {

// The latest status snapshot, for the service body and the control code.
class StatusWatch {
 public:
  explicit StatusWatch(StatusSnapshot first) : tx_(make_watch<StatusSnapshot>(std::move(first)).first) {}
  void put(StatusSnapshot s) { tx_.send(std::move(s)); }
  // A new version with the same value: watchers send a fresh answer.
  void touch() {
    tx_.send_if_modified([](StatusSnapshot&) { return true; });
  }
  StatusSnapshot get() const { return tx_.get(); }
  WatchReceiver<StatusSnapshot> subscribe() const { return tx_.subscribe(); }

 private:
  WatchSender<StatusSnapshot> tx_;
};

// Everything the service's control code and power handling need of the
// running core.
struct CoreHost {
  std::string image_path;
  std::shared_ptr<ServiceCore> core;
  std::shared_ptr<ConsoleWatch> console;
  std::shared_ptr<StatusWatch> status;
  LogSink log;
  std::mutex settings_mu;
  Records settings_store;
  Settings settings;

  CoreHost(std::string image, std::shared_ptr<ServiceCore> c, std::shared_ptr<ConsoleWatch> cw,
           std::shared_ptr<StatusWatch> sw, LogSink l, Records store, Settings s)
      : image_path(std::move(image)),
        core(std::move(c)),
        console(std::move(cw)),
        status(std::move(sw)),
        log(std::move(l)),
        settings_store(std::move(store)),
        settings(s) {}

  asio::awaitable<void> stop() { co_await core->stop(); }
};

struct CoreRunInputs {
  Records settings_store;
  std::string image_path;
  std::string pc_name;
  Records records;  // the service's sealed records (host key, phone list)
  link::LinkBinder link_binder;
  EngineFactory engine_factory;
  std::shared_ptr<ConsoleWatch> console;
  LogSink log;
  // How long the start-up load waits between attempts.
  std::chrono::seconds retry_interval{10};
};

// Must run on the service's runtime (it uses the blocking pool and starts the
// core there).
asio::awaitable<Result<std::shared_ptr<CoreHost>>> run_service_core(CoreRunInputs inputs);

// The service's status listener: keeps the latest snapshot in the watch, and
// withdraws the pairing code once a phone session has started.
StatusListener status_to_watch(std::weak_ptr<ServiceCore> core, LogSink log, std::shared_ptr<StatusWatch> watch);

}  // namespace hoplark::host
