// What the system holds of a relay connection's sending. The relay keeps
// what waits for a client in its own queue, where the budget sees it, and
// leaves the system little more than what is in flight; a client that
// reads slowly still makes progress by what the system hears it take.
#pragma once

#include <cstddef>
#include <optional>

namespace hoplark::relay {

// Keeps at most about `bytes` not yet sent in the system's buffer for the
// socket (a descriptor): a write takes no more once that much waits. The
// system's buffers otherwise grow to megabytes a connection on a fast path,
// outside any budget of the relay's.
void keep_unsent_small(int socket, std::size_t bytes);

// The bytes the system still holds for the socket's peer, not sent yet or
// not yet acknowledged; none where the system does not say. What a peer
// takes is what leaves this, whether or not the relay writes meanwhile.
std::optional<std::size_t> held_for_peer(int socket);

}  // namespace hoplark::relay
