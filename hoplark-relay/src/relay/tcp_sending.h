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
// peer has not yet acknowledged, and the part of that it has not even sent.
// What it sent waits for the path alone; what it has not sent waits for
// the peer's receive window, or behind what is in flight. `in_flight`
// tells which: segments sent and not yet acknowledged. With none in flight,
// bytes still unsent are held by the peer's closed window (the system
// probes it, and the peer's system answers while it lives); with some, the
// system waits for the path to acknowledge them, resending them at backed
// off intervals while the path is dark, and sends the rest once it answers.
// `segments_in` counts every segment that came from the peer, whatever it
// carried (none come over a dark path), and `resent` every segment the
// system sent again; no count of segments where the system keeps none.
struct SystemHeld {
  std::size_t held = 0;
  std::size_t unsent = 0;
  std::size_t in_flight = 0;
  std::optional<std::uint32_t> segments_in;
  std::uint32_t resent = 0;
};
// None where the system does not say.
std::optional<SystemHeld> held_for_peer(int socket);

}  // namespace hoplark::relay
