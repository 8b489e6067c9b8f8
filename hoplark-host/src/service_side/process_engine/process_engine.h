// The service's engine for one phone session: it runs no capture or input
// itself but supervises one helper process at a time in the console session,
// forwards the phone's lines to it and lets its pictures reach the phone only
// while the console is clear for this phone. Every decision is taken on the
// engine's supervisor thread; the Engine operations only post to it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/log.h"
#include "engine/engine.h"
#include "process_engine/console_watch.h"
#include "process_engine/helper_process.h"

namespace hoplark::host {

struct SupervisorLink;

class ProcessEngine final : public Engine {
 public:
  // `owner` is the phone's owner (the SID text of the user it belongs to),
  // absent for a phone without one.
  ProcessEngine(HelperStarter starter, std::shared_ptr<ConsoleWatch> console, std::optional<std::string> owner,
                LogSink log);
  // A started engine that was not stopped is stopped.
  ~ProcessEngine() override;
  ProcessEngine(const ProcessEngine&) = delete;
  ProcessEngine& operator=(const ProcessEngine&) = delete;

  Result<void> start(VideoSettings settings, OutQueue queue) override;
  void handle(wire::PhoneMsg msg) override;
  void key_frame() override;
  void hold(bool on) override;
  void stop() override;
  // Above 0 while the supervisor runs or a helper start it gave up waiting
  // for has not returned; 0 once no helper of this engine can run.
  WatchReceiver<std::size_t> status() override;

 private:
  void post_for_generation(bool key, bool on);

  HelperStarter starter_;
  std::shared_ptr<ConsoleWatch> console_;
  std::optional<std::string> owner_;
  LogSink log_;
  EngineRunWatch run_watch_;
  std::shared_ptr<SupervisorLink> link_;  // present once start succeeded
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace hoplark::host
