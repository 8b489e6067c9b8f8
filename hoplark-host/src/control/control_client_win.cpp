/*
 * Connects to the host's control pipe, kControlPipeName, through the Windows client system.
 */
#include "win/control_pipe/control_client_win.h"
#include "control/control_client.h"
#include "control/control_server.h"

namespace hoplark::host {

std::expected<ControlClient, ClientError> ControlClient::connect() {
  win::WindowsClientSystem system;
  return connect(system, kControlPipeName);
}

}  // namespace hoplark::host
