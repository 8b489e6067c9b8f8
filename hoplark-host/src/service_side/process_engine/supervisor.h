// The supervisor thread of a process engine ("hoplark-supervisor"): it alone
// owns the running helper, starts, moves and stops it, follows the console,
// re-checks holds and gives the session up when it cannot go on.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "engine/engine.h"
#include "process_engine/console_watch.h"
#include "process_engine/frame_gate.h"
#include "process_engine/helper_process.h"

namespace hoplark::host {

// Which helper generation the Engine operations post for, and what came
// while none ran; shared by the operations and the supervisor.
struct LineGate {
  std::mutex mu;
  std::uint64_t generation = 0;
  std::uint64_t dropped = 0;
  bool wake_seen = false;

  // A line that found no helper to take it: a wake is kept for the next
  // helper, anything else is counted as dropped. Called with `mu` held.
  void note_unsent(const wire::PhoneMsg& msg);
};

// What a started engine and its supervisor share.
struct SupervisorLink {
  std::shared_ptr<SupervisorChannel> channel = std::make_shared<SupervisorChannel>();
  std::shared_ptr<LineGate> line_gate = std::make_shared<LineGate>();
};

struct SupervisorSetup {
  std::shared_ptr<SupervisorLink> link;
  HelperStarter starter;
  std::shared_ptr<ConsoleWatch> console;
  std::optional<std::string> owner;
  LogSink log;
  VideoSettings settings;
  OutQueue out;
  EngineRunWatch run_watch;
};

// The thread's body: runs until Stop, then stops the helper, closes the
// session's queue and lowers the run watch.
void supervise(SupervisorSetup setup);

// "1 phone line came" or "{} phone lines came".
std::string phone_lines_came(std::uint64_t n);
// "no exit code", the code in decimal, or "0x" and 8 hex digits from
// 0x80000000 on.
std::string exit_status_text(std::optional<std::uint32_t> code);

}  // namespace hoplark::host
