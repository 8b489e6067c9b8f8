// The Linux stand-in of the app: the standalone host run in a terminal. It
// keeps its state in the user's folders, logs to hoplark.log, binds the link
// on all addresses and runs the phone core with an in-process screen engine;
// in place of a tray and a pairing window it prints its endpoint id, its
// addresses, the pairing link with its QR code, and a line for each change.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "engine/engine.h"
#include "link/link.h"
#include "state/state.h"

namespace hoplark::host {

struct TerminalHostOptions {
  // The core's engine factory, made with the process's log.
  std::function<EngineFactory(const LogSink&)> engine_factory;
  // Where the terminal's lines go (the pairing link among them).
  std::function<void(std::string_view)> out;
  // False when the terminal's lines are not to be read (signals still are).
  bool read_stdin = true;
  std::shared_ptr<const Sealer> sealer = system_sealer();
  // The link's relays: the product's two unless the start-up was told
  // otherwise (tests and the local demo stay off the internet).
  link::RelayMode relay_mode = 0;
  link::LinkSettings link;
};

// Runs until Ctrl-C, SIGTERM, or a failed start before the loop; the exit code.
int run_terminal_host(TerminalHostOptions options);

}  // namespace hoplark::host
