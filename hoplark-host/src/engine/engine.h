// The engine a phone session drives: it puts pictures and events for the
// phone on the session's outbound queue and turns the phone's messages into
// input on the PC. The screen engine works in this process, the process
// engine in a helper process; the session sees only this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "error.h"
#include "out/out.h"
#include "phone.h"
#include "state/state.h"
#include "watch.h"

namespace hoplark::host {

// The picture settings of a stream, from the hello's clamped values.
struct VideoSettings {
  std::uint32_t width = 0;    // the asked picture width
  std::uint32_t fps = 0;      // frames per second
  std::uint32_t bitrate = 0;  // bits per second
  friend bool operator==(const VideoSettings&, const VideoSettings&) = default;
};

// Every operation returns promptly; the session calls them one at a time.
class Engine {
 public:
  virtual ~Engine() = default;
  // Begins putting items on `queue`; once its threads end the queue is
  // closed. A second call fails with "this engine was started before".
  virtual Result<void> start(VideoSettings settings, OutQueue queue) = 0;
  virtual void handle(wire::PhoneMsg msg) = 0;
  // The next picture is a key frame, and an open hold ends.
  virtual void key_frame() = 0;
  virtual void hold(bool on) = 0;
  // Acts once: the engine's threads are told to end; it does not wait.
  virtual void stop() = 0;
  // The number of the engine's threads still running; 0 (or the sender gone)
  // means it has let go of the screen.
  virtual WatchReceiver<std::size_t> status() = 0;
};

// Makes one engine per session, for the session's phone; starts nothing.
using EngineFactory = std::function<std::unique_ptr<Engine>(const Phone& phone)>;

}  // namespace hoplark::host
