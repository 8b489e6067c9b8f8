#include "posix/app/terminal_host.h"
#include "posix/engine/in_process_engine.h"
#include "startup/startup.h"

namespace hoplark::host {

int run_user_app(void (*out)(std::string_view)) {
  TerminalHostOptions options;
  // One stand-in screen for the whole run, as a PC has one: each session's
  // engine captures it and plays its input on it.
  options.engine_factory = [](const LogSink& log) -> EngineFactory {
    StandInScreen stand_in;
    stand_in.screen = SyntheticScreen::make();
    return [log, stand_in](const Phone&) -> std::unique_ptr<Engine> {
      return new_in_process_screen_engine(log, stand_in);
    };
  };
  options.out = out;
  return run_terminal_host(std::move(options));
}

}  // namespace hoplark::host
