// What the system holds of a relay connection's sending. The relay keeps
// what waits for a client in its own queue, where the budget sees it, and
// leaves the system little more than what is in flight; a client that
// reads slowly still makes progress by what the system hears it take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace hoplark::relay {

// Keeps at most about `bytes` not yet sent in the system's buffer for the
// socket (a descriptor): a write takes no more once that much waits. The
// system's buffers otherwise grow to megabytes a connection on a fast path,
// outside any budget of the relay's.
void keep_unsent_small(int socket, std::size_t bytes);

// What the system holds for the socket's peer: all it has taken and the
// peer has not yet acknowledged, and the part of that it has not even sent
// (the peer's window is closed, or the path takes no more for now). What
// was sent waits only for the path: the system delivers it once the path
// comes back, or gives up on its own; unsent bytes wait for the peer.
struct SystemHeld {
  std::size_t held = 0;
  std::size_t unsent = 0;
};
// None where the system does not say.
std::optional<SystemHeld> held_for_peer(int socket);

}  // namespace hoplark::relay
