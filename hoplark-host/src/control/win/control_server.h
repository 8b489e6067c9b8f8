// The control pipe's server on Windows: its instances made with the pipe's
// security descriptor, the wait for a client, and each connection's reader,
// writer, probe and client identity.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "control/control_core.h"
#include "control/control_server.h"

namespace hoplark::host::win {

// The change thread and the accept thread, both detached; the service calls
// it once, when its core takes phones.
void start_control_server(std::shared_ptr<RunningCore> core);

// The accept loop on `name` with the descriptor `sddl`. It returns only when
// `stop` (an event; none in the service) is signalled.
void serve_control_pipe(const std::wstring& name, const std::wstring& sddl, const std::shared_ptr<RunningCore>& core,
                        const std::shared_ptr<ControlChanges>& changes, HANDLE stop = nullptr);

}  // namespace hoplark::host::win
