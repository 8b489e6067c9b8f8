// The control pipe's server on Windows: its instances made with the pipe's
// security descriptor, the wait for a client, and each connection's reader,
// writer, probe and client identity.
#pragma once

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>

#include "control/control_core.h"
#include "control/control_server.h"
#include "pipes/win/named_pipe.h"

namespace hoplark::host::win {

// The change thread and the accept thread, both detached; the service calls
// it once, when its core takes phones.
void start_control_server(std::shared_ptr<RunningCore> core);

// The accept loop on `name` with the descriptor `sddl`. It returns only when
// `stop` (an event; none in the service) is signalled. Each wait for a client
// lasts at most `connect_wait`, each request line must arrive within
// `line_limit`, and each client process holds at most `per_client`
// connections at once (tests change all three).
void serve_control_pipe(const std::string& name, const std::string& sddl, const std::shared_ptr<RunningCore>& core,
                        const std::shared_ptr<ControlChanges>& changes, HANDLE stop = nullptr,
                        std::chrono::nanoseconds connect_wait = kServerConnectWait,
                        std::chrono::nanoseconds line_limit = kServerReadLimit,
                        std::uint32_t per_client = kConnectionsPerClient);

// A connected client's connection on a server end: the client's process
// opened for its image path, the kit's reader and writer with these limits
// (the server's are 10 s and 2 s). None when their events cannot be made.
std::unique_ptr<ServerConnection> open_control_connection(const std::shared_ptr<NamedPipe>& pipe,
                                                          std::chrono::nanoseconds read_limit,
                                                          std::chrono::nanoseconds write_limit);

}  // namespace hoplark::host::win
