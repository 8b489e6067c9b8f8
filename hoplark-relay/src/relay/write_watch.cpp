#include "relay/write_watch.h"

#include <algorithm>

namespace hoplark::relay {

// What waits is what the relay's queue and the TLS stream hold, and what
// the system holds unsent; bytes sent and not yet acknowledged wait for
// the path alone, and the system delivers them once it comes back. While
// something waits, progress is any byte its peer acknowledges (the system
// holds less of what the socket took), or, where the system does not say,
// any the socket took.
WriteWatch::Writes WriteWatch::judge(bool ours, bool wrote, const std::optional<SystemHeld>& held) {
  system_waiting_ = held && held->unsent > 0;
  if (!ours && !system_waiting_) return moved();
  if (!held) return wrote ? moved() : Writes::WaitForClient;
  // What the peer has taken of all the socket took grows as it reads,
  // whether or not the relay's writer has had a turn since.
  const auto taken = sent_ - std::min<std::uint64_t>(held->held, sent_);
  const bool took = taken != taken_;
  taken_ = taken;
  if (took) return moved();
  // With nothing in flight, the system could send what waits but for the
  // client's closed window. With segments in flight it waits for their
  // acknowledgement first: after a timeout it sends one segment at a time,
  // so even the relay's next ping stays unsent while the path is dark.
  if (held->in_flight == 0) return Writes::WaitForClient;
  return hear(*held) == Hearing::RefusesWhatComes ? Writes::WaitForClient : Writes::WaitForPath;
}

// A dark path is silent both ways, so segments from the client (its data,
// acknowledgements of nothing new, window probes) show that its path
// carries them. One that comes back from the dark speaks first, and takes
// what the system sends it again at its next timeout, which may be far
// off. A client heard from before and after that, and acknowledging none
// of it, is reached and takes nothing: what comes to it is lost at its
// end. The second hearing counts only from the look after the one that saw
// the resend, so that a segment sent before the resend reached the client
// is not taken for a refusal.
WriteWatch::Hearing WriteWatch::hear(const SystemHeld& held) {
  if (!held.segments_in) return Hearing::Nothing;
  const auto segments_in = *held.segments_in;
  if (!hearing_) {
    hearing_ = Hearing::Nothing;
    segments_in_ = segments_in;
    resent_ = held.resent;
    return *hearing_;
  }
  const bool came = segments_in != segments_in_;
  const bool resent = held.resent != resent_;
  segments_in_ = segments_in;
  resent_ = held.resent;
  switch (*hearing_) {
    case Hearing::Nothing:
      if (came) hearing_ = Hearing::Heard;
      break;
    case Hearing::Heard:
      if (resent) {
        hearing_ = Hearing::ResentSince;
        looks_since_resent_ = 0;
      }
      break;
    case Hearing::ResentSince:
      if (++looks_since_resent_ > 1 && came) hearing_ = Hearing::RefusesWhatComes;
      break;
    case Hearing::RefusesWhatComes:
      break;
  }
  return *hearing_;
}

}  // namespace hoplark::relay
