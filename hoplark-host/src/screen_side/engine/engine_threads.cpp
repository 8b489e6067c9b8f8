/*
 * Runs the screen engine's video and input threads. Each run function names its thread, builds an
 * EngineThreadGuard inside a block, runs its body under try, and counts itself out of the run
 * watch only after the guard's destructor has spoken for an unplanned end, closed the outbound
 * queue and told the clock. The video body builds the picture source, sends the first geometry to
 * the input mailbox and idles until the input thread answers with StepNow. The input body keeps
 * phone messages in a backlog until that geometry arrives, then builds its loop and replays them.
 * Between batches, both threads sleep on their mailbox's waker.
 */
#include "engine/engine_threads.h"

#include <deque>

#include <fmt/format.h>

#include "base/runtime.h"
#include "input/input_loop.h"
#include "video_loop/video_loop.h"

namespace hoplark::host {

namespace {

// The bound handed to every VideoLoop step, along with the clock.
constexpr std::chrono::milliseconds kStepLimit{50};

// Asks the input thread to let go of held input and waits for its answer at
// most kLetGoWait; a dropped answer ends the wait too.
void let_go_of_input(const ThreadShare& share) {
  // The shared state lives here and inside the ack. If the input thread destroys the ack without
  // sending it, for instance because the request came before its loop existed, the ack's
  // destructor settles Dropped and this wait ends at once.
  auto shared = std::make_shared<detail::LetGoShared>();
  share.input->push(InputMessage{InputMessage::LetGo{LetGoAck(shared)}});
  // The deadline is fixed once, so a wake that leaves the state at Waiting only loops back to read
  // it again and never stretches the wait past kLetGoWait.
  auto deadline = share.clock->mono_now() + kLetGoWait;
  while (shared->read() == detail::LetGoShared::State::Waiting) {
    if (share.clock->mono_now() >= deadline) {
      share.log(fmt::format("the input did not let go within {} ms: the phone is told anyway", kLetGoWait.count()));
      return;
    }
    // Returns at the deadline or when settle wakes the shared waker.
    share.clock->wait_until(deadline, shared->waker);
  }
}

// On a factory failure it returns without finish(), so the guard logs that the thread ended on its
// own and pushes the engine text to the phone.
void video_body(ThreadShare& share, const PictureFactory& factory, VideoSettings settings, EngineThreadGuard& guard) {
  auto source = factory.make(settings);
  if (!source) {
    share.log(fmt::format("the screen capture or encoder would not start: {}", source.error().to_string()));
    return;
  }
  VideoLoop loop(std::move(*source), share.out, share.log, share.clock->mono_now());
  if (share.shown_desktop) loop.attach_shown_desktop(share.shown_desktop);
  // The input thread cannot build its loop until this geometry reaches it, and only then does it
  // send StepNow.
  share.input->push(InputMessage{InputMessage::Geometry{loop.geometry()}});

  // Only a StepNow sets this, and nothing clears it.
  bool stepping = false;
  for (;;) {
    // The whole batch is handled before any step. A Stop ends the thread right away, and any
    // commands behind it in the same batch are dropped with the deque.
    for (auto& command : share.video->take_all()) {
      bool stop = std::visit(Overload{
                                 [&](VideoCommand::Keyframe) { return loop.ask_key_frame(), false; },
                                 [&](VideoCommand::Hold h) { return loop.set_hold(h.on), false; },
                                 [&](VideoCommand::Activity a) { return loop.note_activity(a.at), false; },
                                 [&](VideoCommand::StepNow) { return stepping = true, false; },
                                 [&](VideoCommand::Stop) { return true; },
                             },
                             command.value);
      // finish() keeps the guard quiet on a planned stop.
      if (stop) return guard.finish();
    }
    // Before StepNow there is nothing to step, so it waits with no deadline until a push wakes it.
    if (!stepping) {
      share.clock->wait_until(std::nullopt, share.video->waker());
      continue;
    }
    // A returned text is fatal. Held input is let go first, bounded by kLetGoWait, and only then
    // is the phone told. finish() stops the guard from pushing a second fatal text.
    if (auto text = loop.step(*share.clock, kStepLimit)) {
      let_go_of_input(share);
      share.out.push_fatal(*text);
      return guard.finish();
    }
    // A changed geometry is forwarded so the input thread maps phone input onto the new screen.
    if (auto geometry = loop.take_geometry()) share.input->push(InputMessage{InputMessage::Geometry{*geometry}});
    // When the loop has stopped or has no retry time, the next round starts without sleeping.
    // Otherwise it sleeps until retry_at or a mailbox push, whichever comes first.
    if (loop.stopped() || !loop.retry_at()) continue;
    share.clock->wait_until(loop.retry_at(), share.video->waker());
  }
}

// False when the thread is to end.
bool dispatch(InputLoop& loop, InputMessage& message, ThreadShare& share, EngineThreadGuard& guard) {
  // Phone input is stamped with the time it is handled, not the time it was pushed.
  return std::visit(Overload{
                        [&](InputMessage::Phone& p) {
                          loop.handle(std::move(p.msg), share.clock->mono_now());
                          return true;
                        },
                        [&](InputMessage::Geometry& g) {
                          loop.set_geometry(g.geometry);
                          return true;
                        },
                        [&](InputMessage::LetGo& l) {
                          // Held input is released before the ack is sent, so the video thread's
                          // wait ends only after the release.
                          loop.release_held();
                          l.ack.send();
                          return true;
                        },
                        [&](InputMessage::Stop) {
                          // A stop also releases held input. finish() then marks the end as
                          // planned.
                          loop.release_held();
                          guard.finish();
                          return false;
                        },
                    },
                    message.value);
}

// The backlog is replayed in order before the mailbox is read. A Stop within it ends the thread.
// Any unreplayed messages are destroyed with input_body's local deque, and an unsent ack among
// them settles Dropped.
void input_work(InputLoop& loop, std::deque<InputMessage>& backlog, ThreadShare& share, EngineThreadGuard& guard) {
  for (auto& message : backlog) {
    if (!dispatch(loop, message, share, guard)) return;
  }
  backlog.clear();
  for (;;) {
    for (auto& message : share.input->take_all()) {
      if (!dispatch(loop, message, share, guard)) return;
    }
    // The same time feeds tick and next_deadline. The wait ends at that deadline or on a push.
    auto now = share.clock->mono_now();
    loop.tick(now);
    share.clock->wait_until(loop.next_deadline(now), share.input->waker());
  }
}

// A sink failure returns without finish(), so the guard reports the end and pushes the engine
// text.
void input_body(ThreadShare& share, const InputSinkFactory& factory, EngineThreadGuard& guard) {
  auto sink = factory.make();
  if (!sink) {
    share.log(fmt::format("the input sink would not start: {}", sink.error().to_string()));
    return;
  }
  // Phone input that comes before the first geometry waits for the loop.
  std::deque<InputMessage> backlog;
  std::optional<ScreenGeometry> geometry;
  while (!geometry) {
    for (auto& message : share.input->take_all()) {
      // Once the geometry has arrived within this batch, every later message in the batch,
      // including a Stop or a let-go request, keeps its place in the backlog so it can be
      // dispatched in order.
      if (geometry) {
        backlog.push_back(std::move(message));
        continue;
      }
      if (std::holds_alternative<InputMessage::Phone>(message.value)) {
        backlog.push_back(std::move(message));
      } else if (auto* g = std::get_if<InputMessage::Geometry>(&message.value)) {
        geometry = g->geometry;
      } else if (std::holds_alternative<InputMessage::Stop>(message.value)) {
        return guard.finish();
      }
      // A let-go request before there is a loop holds nothing: its answer
      // is dropped unsent.
    }
    // With no geometry yet, it waits with no deadline for the next push.
    if (!geometry) share.clock->wait_until(std::nullopt, share.input->waker());
  }
  InputLoop loop(std::move(*sink), *geometry, share.out, share.log, share.shown_desktop);
  loop.tick(share.clock->mono_now());
  // Sent only now, so the video thread never steps before the input loop exists.
  share.video->push(VideoCommand{VideoCommand::StepNow{}});
  // Exceptions are caught here rather than in run_input_thread so that held input can still be
  // released. That release is guarded too, so a second throw cannot skip the fatal text or
  // finish().
  try {
    input_work(loop, backlog, share, guard);
  } catch (...) {
    try {
      loop.release_held();
    } catch (...) {
    }
    share.log("the engine's input thread panicked: the engine stops");
    share.out.push_fatal(kEngineText);
    guard.finish();
  }
}

}  // namespace

// An unfinished guard reports "panicked" when run_* caught a throw or an exception is in flight,
// and otherwise reports "ended on its own". Either way the phone gets the engine text. Every
// guard, finished or not, closes the queue and tells the clock that its thread ended.
EngineThreadGuard::~EngineThreadGuard() {
  if (!finished_) {
    bool unwinding = panicked_ || std::uncaught_exceptions() > 0;
    log_(
        fmt::format("the engine's {} thread {}: the engine stops", name_, unwinding ? "panicked" : "ended on its own"));
    out_.push_fatal(kEngineText);
  }
  out_.close();
  clock_->thread_ended();
}

void run_video_thread(ThreadShare share, PictureFactory factory, VideoSettings settings) {
  set_thread_name("hoplark-video");
  {
    // The block makes the guard's destructor run after the catch has marked it, and before the run
    // watch is told.
    EngineThreadGuard guard("video", share.out, share.log, share.clock);
    try {
      video_body(share, factory, settings, guard);
    } catch (...) {
      guard.panicked();
    }
  }
  share.run_watch.thread_ended();
}

void run_input_thread(ThreadShare share, InputSinkFactory factory) {
  set_thread_name("hoplark-input");
  {
    EngineThreadGuard guard("input", share.out, share.log, share.clock);
    try {
      input_body(share, factory, guard);
    } catch (...) {
      guard.panicked();
    }
  }
  share.run_watch.thread_ended();
}

}  // namespace hoplark::host
