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

#include "base/error.h"
#include "base/watch.h"
#include "outbound/outbound.h"
#include "picture/stream_format.h"
#include "state/phones.h"
#include "wire/phone.h"

namespace hoplark::host {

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

// The count of an engine's running threads behind Engine::status. The engine
// and each of its threads hold a copy; when the last copy goes, receivers see
// the watch closed.
class EngineRunWatch {
 public:
  EngineRunWatch() : sender_(make_watch<std::size_t>(0).first) {}

  // Just before a thread starts.
  void add_thread() {
    sender_.send_if_modified([](std::size_t& n) {
      ++n;
      return true;
    });
  }
  // Once for each started thread after its body has returned or unwound, and
  // for a thread that could not be started; never below 0.
  void thread_ended() {
    sender_.send_if_modified([](std::size_t& n) {
      if (n > 0) --n;
      return true;
    });
  }
  std::size_t count() const { return sender_.get(); }
  WatchReceiver<std::size_t> subscribe() const { return sender_.subscribe(); }

 private:
  WatchSender<std::size_t> sender_;
};

// Makes one engine per session, for the session's phone; starts nothing.
using EngineFactory = std::function<std::unique_ptr<Engine>(const Phone& phone)>;

}  // namespace hoplark::host
