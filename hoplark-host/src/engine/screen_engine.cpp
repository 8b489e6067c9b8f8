/*
 * Runs the engine inside this process. PictureFactory opens the capture and then the encoder for
 * the video thread, and InputSinkFactory opens the sink for the input thread. ScreenEngine moves
 * both factories into two detached threads that the run watch counts. After start, each operation
 * only posts to the threads' mailboxes; stop posts Stop to both mailboxes and closes the outbound
 * queue. Each factory is taken out of the engine on the first start or stop, so an engine can
 * start at most once.
 */
#include "engine/screen_engine.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/engine_threads.h"
#include "picture/encode_size.h"

namespace hoplark::host {

namespace {

// Starts a detached thread counted in the run watch; the system's text when
// it would not start (the count is taken back).
std::optional<std::string> start_counted(EngineRunWatch& run_watch, std::function<void()> body) {
  // The count is raised before the thread exists, so it covers the thread from before the thread
  // runs. If std::thread throws, thread_ended gives the count back and the system's message is
  // returned.
  run_watch.add_thread();
  try {
    std::thread(std::move(body)).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    run_watch.thread_ended();
    return e.what();
  }
}

}  // namespace

StreamFormat PictureFactory::format_for(const MonitorRect& monitor, const VideoSettings& settings) {
  // Only the picture width is asked for; encode_size derives both dimensions from the monitor's
  // size and that width. The frame rate and bit rate pass through unchanged.
  auto size = encode_size(monitor.width, monitor.height, settings.width);
  return {size.width, size.height, settings.fps, settings.bitrate};
}

Result<ScreenSource> PictureFactory::make(const VideoSettings& settings) const {
  // The capture opens first because the format depends on its monitor and the encoder needs its
  // device.
  auto capture = open_capture_(log_);
  if (!capture) return std::unexpected(std::move(capture.error()));
  auto format = format_for((*capture)->monitor(), settings);
  auto encoder = open_encoder_((*capture)->device(), format, EncoderChoice::HardwareFirst, log_);
  // When the encoder fails, the capture's owner goes out of scope here, which closes the capture
  // before the error is returned.
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  (*capture)->set_output_size(format.width, format.height);
  return ScreenSource{std::move(*capture), std::move(*encoder), format,
                      [settings](const MonitorRect& monitor) { return format_for(monitor, settings); }};
}

ScreenEngine::ScreenEngine(PictureFactory picture_factory, InputSinkFactory input_sink_factory, LogSink log,
                           std::shared_ptr<const Clock> clock)
    : log_(std::move(log)),
      clock_(std::move(clock)),
      picture_factory_(std::move(picture_factory)),
      input_sink_factory_(std::move(input_sink_factory)) {}

ScreenEngine::~ScreenEngine() {
  stop();
}

Result<void> ScreenEngine::start(VideoSettings settings, OutQueue queue) {
  // Both factories are taken out before anything else. A second start, a start after stop, or a
  // retry after a failed start therefore finds them empty and fails.
  auto pictures = std::exchange(picture_factory_, std::nullopt);
  auto input_sink = std::exchange(input_sink_factory_, std::nullopt);
  if (!pictures || !input_sink) return fail("this engine was started before");

  auto video = std::make_shared<VideoMailbox>();
  auto input = std::make_shared<InputMailbox>();
  // Only an engine that was told to follow the shown desktop before start gets a slot; otherwise
  // the threads see null.
  auto shown = follows_shown_desktop_ ? std::make_shared<ShownDesktopSlot>() : nullptr;
  ThreadShare share{queue, log_, clock_, video, input, shown, run_watch_};

  // The input thread starts first. Its factory and a copy of the shared state are moved into the
  // thread.
  if (auto error = start_counted(run_watch_, [share, factory = std::move(*input_sink)]() mutable {
        run_input_thread(std::move(share), std::move(factory));
      })) {
    return fail(fmt::format("the input thread would not start: {}", *error));
  }
  if (auto error = start_counted(run_watch_, [share, factory = std::move(*pictures), settings]() mutable {
        run_video_thread(std::move(share), std::move(factory), settings);
      })) {
    // The video thread did not start, so the input thread that is already running is told to stop.
    // state_ stays NotStarted and the queue is not kept.
    input->push(InputMessage{InputMessage::Stop{}});
    return fail(fmt::format("the video thread would not start: {}", *error));
  }
  // From here on, handle, key_frame and hold post to the mailboxes instead of dropping their
  // requests.
  state_ = Running{std::move(video), std::move(input), std::move(queue)};
  return {};
}

void ScreenEngine::note_activity() {
  // Requires the Running state; handle calls this only after it has checked that state.
  std::get<Running>(state_).video->push(VideoCommand{VideoCommand::Activity{clock_->mono_now()}});
}

void ScreenEngine::handle(wire::PhoneMsg msg) {
  auto* running = std::get_if<Running>(&state_);
  if (!running) return;
  using M = wire::PhoneMsg;
  enum class Route { Drop, ActivityOnly, Input, ActivityAndInput };
  // Each kind of message chooses one of four routes: activity for the video thread, the input
  // thread, both, or neither. Keyframe requests are posted straight to the video mailbox from
  // inside the visitor.
  auto route = std::visit(Overload{
                              [](const M::Wake&) { return Route::ActivityOnly; },
                              [](const M::Ping&) { return Route::Drop; },
                              [](const M::Got&) { return Route::Drop; },
                              [](const M::Note&) { return Route::Drop; },
                              [&](const M::Keyframe&) {
                                running->video->push(VideoCommand{VideoCommand::Keyframe{}});
                                return Route::Drop;
                              },
                              [&](const M::Cfg&) {
                                log_("a cfg line is not taken: the hello's settings stand");
                                return Route::Drop;
                              },
                              [](const M::Unlock&) { return Route::ActivityAndInput; },
                              // Input counts as activity even when the input loop does not act on
                              // it; other kinds carried by name reach the loop, which answers them.
                              [&msg](const auto&) { return msg.is_input() ? Route::ActivityAndInput : Route::Input; },
                          },
                          msg.value);
  if (route == Route::ActivityOnly || route == Route::ActivityAndInput) note_activity();
  if (route == Route::Input || route == Route::ActivityAndInput) {
    // The message is moved only after the visitor has finished reading its kind.
    running->input->push(InputMessage{InputMessage::Phone{std::move(msg)}});
  }
}

void ScreenEngine::key_frame() {
  // Before start and after stop, the request is dropped.
  if (auto* running = std::get_if<Running>(&state_)) running->video->push(VideoCommand{VideoCommand::Keyframe{}});
}

void ScreenEngine::hold(bool on) {
  if (auto* running = std::get_if<Running>(&state_)) running->video->push(VideoCommand{VideoCommand::Hold{on}});
}

void ScreenEngine::stop() {
  // Dropping the factories here makes a later start fail, even for an engine that never ran.
  picture_factory_.reset();
  input_sink_factory_.reset();
  auto* running = std::get_if<Running>(&state_);
  if (!running) return;
  // The state is moved out and set to Stopped before anything is posted, so a second stop finds
  // nothing to do.
  auto was = std::move(*running);
  state_ = Stopped{};
  was.input->push(InputMessage{InputMessage::Stop{}});
  was.video->push(VideoCommand{VideoCommand::Stop{}});
  // Closing the queue does not wait for the threads; they end on their own, and status reports
  // when they have.
  was.out.close();
}

std::unique_ptr<ScreenEngine> new_screen_engine(LogSink log, CaptureOpener open_capture, EncoderOpener open_encoder,
                                                InputSinkOpener open_input_sink, std::shared_ptr<const Clock> clock) {
  // The log is copied into each factory and then moved into the engine itself.
  PictureFactory pictures(std::move(open_capture), std::move(open_encoder), log);
  InputSinkFactory input(std::move(open_input_sink), log);
  return std::make_unique<ScreenEngine>(std::move(pictures), std::move(input), std::move(log), std::move(clock));
}

}  // namespace hoplark::host
