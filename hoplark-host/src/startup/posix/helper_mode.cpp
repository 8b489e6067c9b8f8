// Helper mode on Linux. What the Windows helper checks with the system's
// accounts, this stand-in checks with what it has: there is no SYSTEM
// account to be, so that check is left out; the pipe is the socket at
// descriptor 3 only when HOPLARK_HELPER_PIPE names the pipe of the command
// line; and the pipe's other end must be the parent process, which stands
// in for the running service.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "control/control_client.h"
#include "engine/helper_pipe.h"
#include "engine/posix/in_process_engine.h"
#include "pipes/pipe_rules.h"
#include "pipes/posix/socket_pipe.h"
#include "process_engine/posix/helper_starter.h"
#include "startup/helper_mode.h"
#include "synthetic_desktop/posix/synthetic_screen.h"

namespace hoplark::host {

namespace {

std::shared_ptr<SocketPipe> open_pipe_client(std::string_view name) {
  const char* named = std::getenv(kHelperPipeVariable);
  if (named == nullptr || name != named) return nullptr;
  struct stat st {};
  if (::fstat(kHelperPipeFd, &st) != 0 || !S_ISSOCK(st.st_mode)) return nullptr;
  ::fcntl(kHelperPipeFd, F_SETFD, FD_CLOEXEC);
  return std::make_shared<SocketPipe>(kHelperPipeFd);
}

}  // namespace

int run_helper_mode(std::string_view pipe_name, HelperEngineMaker make_engine) {
  set_in_helper_process();
  if (!is_helper_pipe_name(pipe_name)) return kHelperExitRefused;
  auto pipe = open_pipe_client(pipe_name);
  if (!pipe) return kHelperExitNoPipe;
  auto server = socket_peer_pid(pipe->fd());
  pid_t service = ::getppid();
  if (!server || service <= 1 || *server != service) return kHelperExitRefused;

  auto writer = HelperPipeWriter::make(std::make_unique<SocketWriter>(pipe, std::nullopt));
  auto log = make_pipe_log_sink(writer);
  log(fmt::format("helper: Linux stand-in: the pipe's other end is the parent process (pid {}); no SYSTEM check here",
                  service));
  std::unique_ptr<Engine> engine;
  if (make_engine) {
    engine = make_engine(log);
  } else {
    StandInScreen screen;
    screen.screen = SyntheticScreen::make();
    engine = new_in_process_screen_engine(log, screen);
  }
  run_helper_pipe(std::make_unique<SocketReader>(pipe), writer, std::move(engine), log);
  return kHelperExitDone;
}

}  // namespace hoplark::host
