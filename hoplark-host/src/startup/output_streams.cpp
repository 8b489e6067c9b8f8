#include "startup/output_streams.h"

namespace hoplark::host {

bool needs_parent_console(const HandedStream& stream) {
  return !stream.present || (stream.character_device && !stream.console_answers);
}

StreamWay stream_way(const HandedStream& stream, bool joined, bool console_answers_now) {
  if (!needs_parent_console(stream)) return StreamWay::AsHandedOver;
  if (!stream.present) return joined ? StreamWay::ParentConsole : StreamWay::Nowhere;
  // A character device without console answers: one of the parent's
  // console once it answers after joining; else a device of its own kind.
  return joined && console_answers_now ? StreamWay::ParentConsole : StreamWay::AsHandedOver;
}

}  // namespace hoplark::host
