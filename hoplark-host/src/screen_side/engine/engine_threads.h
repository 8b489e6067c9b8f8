// The bodies of the screen engine's two threads and the guard each makes
// first: however a thread ends, its guard tells the phone when the end was
// not planned, closes the engine's outbound queue and counts the thread out.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "engine/engine.h"
#include "engine/engine_mailbox.h"
#include "engine/screen_engine.h"
#include "outbound/outbound.h"
#include "picture/shown_desktop.h"

namespace hoplark::host {

// How long the video thread waits for the input thread to let go before it
// tells the phone its stop text.
inline constexpr std::chrono::milliseconds kLetGoWait{500};

class EngineThreadGuard {
 public:
  EngineThreadGuard(std::string_view name, OutQueue out, LogSink log, std::shared_ptr<const Clock> clock)
      : name_(name), out_(std::move(out)), log_(std::move(log)), clock_(std::move(clock)) {}
  ~EngineThreadGuard();
  EngineThreadGuard(const EngineThreadGuard&) = delete;
  EngineThreadGuard& operator=(const EngineThreadGuard&) = delete;

  // The thread decided to end: nothing more is said for it.
  void finish() { finished_ = true; }
  // The thread's body threw.
  void panicked() { panicked_ = true; }

 private:
  std::string_view name_;
  OutQueue out_;
  LogSink log_;
  std::shared_ptr<const Clock> clock_;
  bool finished_ = false;
  bool panicked_ = false;
};

// What each thread is handed when it starts; the run watch is counted out
// after the guard.
struct ThreadShare {
  OutQueue out;
  LogSink log;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<VideoMailbox> video;
  std::shared_ptr<InputMailbox> input;
  std::shared_ptr<ShownDesktopSlot> shown_desktop;
  EngineRunWatch run_watch;
};

void run_video_thread(ThreadShare share, PictureFactory factory, VideoSettings settings);
void run_input_thread(ThreadShare share, InputSinkFactory factory);

}  // namespace hoplark::host
