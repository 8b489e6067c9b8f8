// The engine that does the work in this process: its video thread
// ("hoplark-video") runs the video loop that captures, encodes and queues
// pictures; its input thread ("hoplark-input") runs the input loop that turns
// phone messages into input. The operations only post to the two threads'
// mailboxes. It serves the helper process and the standalone host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/clock.h"
#include "base/log.h"
#include "capture/desktop_capture.h"
#include "encoding/video_encoder.h"
#include "engine/engine.h"
#include "engine/engine_mailbox.h"
#include "input/input_sink.h"
#include "picture/shown_desktop.h"
#include "video_loop/picture_source.h"

namespace hoplark::host {

// Opens the capture: of the primary output (standalone host), or one that
// follows the input desktop (helper).
using CaptureOpener = std::function<Result<std::unique_ptr<DesktopCapture>>(const LogSink&)>;
// Opens the encoder at a stream's format for the capture's device, of the
// encoders the choice allows.
using EncoderOpener = std::function<Result<std::unique_ptr<VideoEncoder>>(
    CaptureDevice device, const StreamFormat& format, EncoderChoice choice, const LogSink&)>;

// Makes the video thread's screen source: the capture, then the encoder at
// the format the capture's monitor and the asked settings give, then the
// capture's output at that size. Each is opened once per start; the loop
// only reopens them later, by this factory's format rule.
class PictureFactory {
 public:
  PictureFactory(CaptureOpener open_capture, EncoderOpener open_encoder, LogSink log)
      : open_capture_(std::move(open_capture)), open_encoder_(std::move(open_encoder)), log_(std::move(log)) {}
  // The opener's error unchanged; a capture opened for an encoder that would
  // not open is closed again.
  Result<ScreenSource> make(const VideoSettings& settings) const;

  // The one decision of a stream's format: the size the monitor and the
  // asked width give, and the asked frame rate and bit rate as they are (the
  // hello has brought all three into range).
  static StreamFormat format_for(const MonitorRect& monitor, const VideoSettings& settings);

 private:
  CaptureOpener open_capture_;
  EncoderOpener open_encoder_;
  LogSink log_;
};

// Makes the input thread's sink, with the engine's log.
class InputSinkFactory {
 public:
  InputSinkFactory(InputSinkOpener open, LogSink log) : open_(std::move(open)), log_(std::move(log)) {}
  Result<std::unique_ptr<InputSink>> make() const { return open_(log_); }

 private:
  InputSinkOpener open_;
  LogSink log_;
};

class ScreenEngine final : public Engine {
 public:
  // Each engine has its own system clock; tests hand in theirs.
  ScreenEngine(PictureFactory picture_factory, InputSinkFactory input_sink_factory, LogSink log,
               std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());
  // A running engine is stopped first.
  ~ScreenEngine() override;
  ScreenEngine(const ScreenEngine&) = delete;
  ScreenEngine& operator=(const ScreenEngine&) = delete;

  Result<void> start(VideoSettings settings, OutQueue queue) override;
  void handle(wire::PhoneMsg msg) override;
  void key_frame() override;
  void hold(bool on) override;
  void stop() override;
  WatchReceiver<std::size_t> status() override { return run_watch_.subscribe(); }

  // The helper's engine drops input meant for a desktop the phone has not
  // seen; set before start.
  void set_follows_shown_desktop(bool on) { follows_shown_desktop_ = on; }

 private:
  struct NotStarted {};
  struct Running {
    std::shared_ptr<VideoMailbox> video;
    std::shared_ptr<InputMailbox> input;
    OutQueue out;
  };
  struct Stopped {};

  void note_activity();

  std::variant<NotStarted, Running, Stopped> state_;
  LogSink log_;
  std::shared_ptr<const Clock> clock_;
  EngineRunWatch run_watch_;
  std::optional<PictureFactory> picture_factory_;
  std::optional<InputSinkFactory> input_sink_factory_;
  bool follows_shown_desktop_ = false;
};

// The screen engine with these openers; its threads start only when a
// session starts it.
std::unique_ptr<ScreenEngine> new_screen_engine(LogSink log, CaptureOpener open_capture, EncoderOpener open_encoder,
                                                InputSinkOpener open_input_sink,
                                                std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

}  // namespace hoplark::host
