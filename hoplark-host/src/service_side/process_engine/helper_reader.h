// The service's reading end of one helper's pipe (thread
// "hoplark-helper-reader"): cuts the helper's frames and decides, under the
// engine's frame gate, which pictures, events and fatal texts reach the
// phone session; it begins holds itself around sign-in so that no picture of
// another user's desktop slips out before the supervisor reacts.
#pragma once

#include <cstdint>
#include <memory>

#include "base/log.h"
#include "base/watch.h"
#include "outbound/outbound.h"
#include "pipes/byte_stream.h"
#include "process_engine/frame_gate.h"

namespace hoplark::host {

struct HelperReaderContext {
  std::shared_ptr<SupervisorChannel> supervisor;
  std::unique_ptr<ByteReader> reader;
  std::shared_ptr<FrameGate> gate;
  WatchReceiver<ConsoleSession> console;
  OutQueue out;
  LogSink log;
  std::uint64_t generation = 0;
  std::uint32_t pid = 0;
};

// Runs until the pipe ends or a frame cannot be read, then posts
// HelperEnded to the supervisor.
void read_helper_frames(HelperReaderContext context);

// The rules for one picture and one desktop report, apart from the pipe.
// `now` is the instant the frame was read.
void pass_helper_picture(HelperReaderContext& context, wire::Bytes payload, bool key, MonoTime now);
void note_helper_desktop(HelperReaderContext& context, const std::string& name, MonoTime now);

}  // namespace hoplark::host
