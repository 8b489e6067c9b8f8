#include "posix/app/in_process_engine.h"
#include "posix/app/terminal_host.h"
#include "startup/startup.h"

namespace hoplark::host {

int run_user_app(void (*out)(std::string_view)) {
  TerminalHostOptions options;
  options.engine_factory = [](const LogSink& log) { return in_process_engine_factory(log); };
  options.out = out;
  return run_terminal_host(std::move(options));
}

}  // namespace hoplark::host
