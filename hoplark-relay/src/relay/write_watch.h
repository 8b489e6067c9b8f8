// What the relay's stall watch makes of one connection's writes, look by
// look: whether they moved, wait for a client that takes nothing, or wait
// for a path that carries nothing. It does no I/O: the watch hands it what
// the relay holds for the client and, when it asks, what the system holds,
// so that its judgement follows from those readings alone.
#pragma once

#include <cstdint>
#include <optional>

#include "relay/tcp_sending.h"

namespace hoplark::relay {

class WriteWatch {
 public:
  enum class Writes {
    // They made progress, or nothing waits that the relay cannot hand on.
    Moved,
    // Something waits that the client takes none of: its receive window
    // is closed, or its own segments still come while what was sent to it
    // stays unacknowledged (it is there, and takes nothing), or, where the
    // system does not say, nothing moved.
    WaitForClient,
    // Something waits behind segments the path has not acknowledged: they
    // are in flight, and the system resends them at backed-off intervals
    // while the path is dark (a phone in a lift, a radio handover), and
    // nothing comes from the client either.
    WaitForPath,
  };

  // One look: `ours` is whether the relay's queue or TLS stream holds bytes
  // for the client, `sent` all the socket has taken, and `ask()` what the
  // system holds for the peer (none where it does not say). The system is
  // asked only while it may hold unsent bytes of this connection: only a
  // write adds to them.
  template <class Ask>
  Writes look(bool ours, std::uint64_t sent, Ask&& ask) {
    const bool wrote = sent != sent_;
    sent_ = sent;
    if (!ours && !wrote && !system_waiting_) return moved();
    return judge(ours, wrote, ask());
  }

 private:
  // What a connection whose writes wait behind segments in flight has
  // shown of its client since they stopped, in order: nothing (a dark path
  // is silent both ways), its segments, what is in flight sent to it again
  // after them, and its segments again, well after that, still
  // acknowledging none of it.
  enum class Hearing { Nothing, Heard, ResentSince, RefusesWhatComes };

  Writes judge(bool ours, bool wrote, const std::optional<SystemHeld>& held);
  Hearing hear(const SystemHeld& held);
  // Whatever the client was heard to refuse before, it took something.
  Writes moved() {
    hearing_.reset();
    return Writes::Moved;
  }

  // All the socket had taken at the last look, and how much of it the peer
  // had acknowledged; whether the system then held some of it unsent.
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
  bool system_waiting_ = false;
  // While the writes make no progress with segments in flight: what has
  // come from the client, and been sent to it again, since they stopped
  // (the system's counts at the last look); none otherwise.
  std::optional<Hearing> hearing_;
  std::uint32_t segments_in_ = 0;
  std::uint32_t resent_ = 0;
  int looks_since_resent_ = 0;
};

}  // namespace hoplark::relay
