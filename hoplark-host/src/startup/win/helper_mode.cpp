/*
 * Runs the helper role over a pipe named on the command line. It refuses a name outside the helper
 * pipe rules, a process not running as SYSTEM, or a pipe whose server is not the running service.
 * Otherwise it wraps the pipe in a reader and a writer, builds the log sink and desktop notifier
 * over the writer, and runs an engine until run_helper_pipe returns.
 */
#include <windows.h>

#include "capture/win/open_capture.h"
#include "control/control_client.h"
#include "control/win/service_queries.h"
#include "encoding/win/open_encoder.h"
#include "engine/helper_pipe.h"
#include "engine/screen_engine.h"
#include "input/win/open_input_sink.h"
#include "logon/win/desktop.h"
#include "pipes/pipe_rules.h"
#include "pipes/win/named_pipe.h"
#include "startup/helper_mode.h"

namespace hoplark::host {

int run_helper_mode(std::string_view pipe_name, HelperEngineMaker make_engine) {
  set_in_helper_process();
  if (!is_helper_pipe_name(pipe_name)) return kHelperExitRefused;
  if (!win::running_as_system()) return kHelperExitRefused;
  auto pipe = win::open_pipe_client(pipe_name);
  if (!pipe) return kHelperExitNoPipe;
  // The helper is refused if the service id is missing or 0, or if the pipe's server id is missing
  // or differs from it.
  auto server = win::pipe_server_process_id(**pipe);
  auto service = win::service_process_id();
  // Only the running service can be this helper's other end.
  if (!service || *service == 0 || !server || *server != *service) return kHelperExitRefused;

  auto read_event = win::new_manual_reset_event();
  auto write_event = win::new_manual_reset_event();
  // If either event cannot be made, the run ends with kHelperExitNoPipe, the same as a pipe that
  // cannot be opened.
  if (!read_event || !write_event) return kHelperExitNoPipe;
  auto reader = std::make_unique<win::PipeReader>(*pipe, std::move(*read_event), std::nullopt);
  auto writer = HelperPipeWriter::make(std::make_unique<win::PipeWriter>(*pipe, std::move(*write_event), std::nullopt));
  auto log = make_pipe_log_sink(writer);
  auto& tracker = win::input_desktop_tracker();
  tracker.set_observer(make_desktop_notifier(writer, log));
  tracker.refresh(false);

  std::unique_ptr<Engine> engine;
  // A given maker replaces the default screen engine. The default one opens capture and input on
  // the input desktop and follows the shown desktop.
  if (make_engine) {
    engine = make_engine(log);
  } else {
    auto screen = new_screen_engine(log, &open_capture_following_input_desktop, &open_video_encoder,
                                    &open_input_sink_following_input_desktop);
    screen->set_follows_shown_desktop(true);
    engine = std::move(screen);
  }
  run_helper_pipe(std::move(reader), writer, std::move(engine), log);
  return kHelperExitDone;
}

}  // namespace hoplark::host
