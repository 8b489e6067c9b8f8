/*
 * Runs one phone session after its welcome. run_session may first wait for a taken-over session's
 * engine to let go. It then starts the engine and spawns a pump that sends engine output under the
 * send budget, a reader that parses the phone's lines, and side tasks for statistics and path
 * polling. Once the session's end value leaves running, it finishes by stopping the engine,
 * draining the pump, sending any fatal and bye frames, closing, and joining the reader, raced
 * against a late close. SessionContext holds the shared state: status under status_mu, fatal_text
 * under fatal_mu, and engine calls posted in order through SessionEngine.
 */
#include "service_core/phone_session.h"

#include <cmath>

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/bytes.h"
#include "base/utf8.h"
#include "wire/frame.h"
#include "wire/lines.h"
#include "wire/phone.h"

namespace hoplark::host {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Zero or negative durations give 0; the rest truncate, e.g. 1,999,999 ns gives 1 ms.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

namespace {

// Clamps into the u32 range, e.g. -5 gives 0 and 5,000,000,000 gives 4,294,967,295.
std::uint32_t saturate_u32(std::int64_t v) {
  if (v < 0) return 0;
  return v > 4'294'967'295 ? 4'294'967'295u : static_cast<std::uint32_t>(v);
}

// Halves away from zero, written with no fraction.
std::uint64_t round_half_away(double v) {
  // llround takes halves away from zero, e.g. 2.5 gives 3 and 2.4 gives 2; non-positive values
  // give 0.
  return v <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(v));
}

asio::awaitable<void> wait_until_ended(WatchReceiver<std::uint8_t> end) {
  co_await end.wait_for([](std::uint8_t v) { return v != kSessionRunning; });
}

// The previous session's let_go watch turns 1 when wait_engine_let_go calls set_let_go.
asio::awaitable<void> wait_let_go(WatchReceiver<std::uint8_t> let_go) {
  co_await let_go.wait_for([](std::uint8_t v) { return v == 1; });
}

// Returns whether the engine is running; an already ended session returns false without touching
// the engine.
asio::awaitable<bool> start_engine(std::shared_ptr<SessionContext> ctx, wire::Hello hello, OutQueue queue) {
  if (!ctx->running()) co_return false;
  auto clamped = hello.clamped();
  VideoSettings settings{saturate_u32(clamped.width), saturate_u32(clamped.fps), saturate_u32(clamped.bitrate)};
  // Named, not a temporary: g++ 12 destroys temporaries in a co_await twice.
  auto start = [settings, queue = std::move(queue)](EngineSlot& slot) {
    // started is set before start is called, so finish_session stops and waits on an engine even
    // when its start failed.
    slot.started = true;
    auto r = slot.engine->start(settings, queue);
    slot.running = r.has_value();
    return r;
  };
  auto started = co_await ctx->engine->with_slot(std::move(start));
  if (started) co_return true;
  // The fatal text is stored before the end, so finish_session finds it and sends it ahead of the
  // bye.
  ctx->log(fmt::format("session {}: the engine did not start: {}", ctx->number, started.error().to_string()));
  {
    std::lock_guard lock(ctx->fatal_mu);
    ctx->fatal_text = std::string(kEngineText);
  }
  ctx->session->end_with(wire::EndKind::Engine);
  co_return false;
}

// With no status receiver (the engine never started), let go is marked at once; otherwise only
// once the engine's thread count reaches zero.
asio::awaitable<void> wait_engine_let_go(std::shared_ptr<PhoneSession> session,
                                         std::optional<WatchReceiver<std::size_t>> threads) {
  if (threads) co_await threads->wait_for([](std::size_t n) { return n == 0; });
  session->set_let_go();
}

// Three sets, so the finish can cancel the side tasks, join the pump after the queue closes, and
// join the reader after the connection closes, each at its own step.
struct SessionTasks {
  TaskSet pump;
  TaskSet reader;
  TaskSet side;  // the statistics line and the path watcher
  explicit SessionTasks(asio::any_io_executor ex) : pump(ex), reader(ex), side(ex) {}
};

// tasks is null when the engine did not start. The order matters: the pump is joined before the
// farewell is written, so no picture lands between the fatal and bye frames. The reader is joined
// only after close, which ends its pending read.
asio::awaitable<void> finish_session(std::shared_ptr<SessionTasks> tasks, OutQueue queue,
                                     std::shared_ptr<SessionContext> ctx, wire::EndKind kind) {
  if (tasks) tasks->side.cancel_all();

  auto stop = [](EngineSlot& slot) -> std::optional<WatchReceiver<std::size_t>> {
    if (!slot.started) return std::nullopt;
    slot.running = false;
    slot.engine->stop();
    return slot.engine->status();
  };
  auto threads = co_await ctx->engine->with_slot(stop);
  auto ex = co_await asio::this_coro::executor;
  // Detached, so the finish does not wait for the engine's threads; a session taking over waits
  // for them through let_go instead.
  spawn_detached(ex, wait_engine_let_go(ctx->session, std::move(threads)));

  queue.close();
  if (tasks) co_await tasks->pump.join();

  std::vector<std::uint8_t> buffer;
  std::vector<std::string> reasons;
  if (kind == wire::EndKind::Engine) {
    std::optional<std::string> fatal;
    {
      std::lock_guard lock(ctx->fatal_mu);
      // exchange empties the slot, so the fatal text is sent at most once.
      fatal = std::exchange(ctx->fatal_text, std::nullopt);
    }
    if (fatal) {
      auto frame = wire::Frame::event(wire::event_fatal(*fatal));
      buffer.insert(buffer.end(), frame.begin(), frame.end());
      reasons.emplace_back("fatal");
    }
  }
  // Only these four kinds get a bye; Lost and PhoneLeft just close. For Takeover, no fatal frame
  // is built, one bye frame is built, and the log reads "bye " plus its end word.
  if (kind == wire::EndKind::Engine || kind == wire::EndKind::Takeover || kind == wire::EndKind::Removed ||
      kind == wire::EndKind::Disconnected) {
    auto frame = wire::Frame::event(wire::event_bye(kind));
    buffer.insert(buffer.end(), frame.begin(), frame.end());
    reasons.push_back(fmt::format("bye {}", wire::end_word(kind)));
  }
  // The fatal and bye frames go out in one write, so they cannot be split by other output.
  if (!buffer.empty()) {
    ctx->log(fmt::format("session {}: telling the phone {}", ctx->number, fmt::join(reasons, " and ")));
    (void)co_await ctx->conn->write_all(buffer);
  }
  auto word = std::string(wire::end_word(kind));
  co_await ctx->conn->close(word);
  if (tasks) co_await tasks->reader.join();
}

// The finish never fails: what escapes it is a bug, reported, and the session
// still ends (the race below waits for a finish that succeeds).
asio::awaitable<void> finish_reporting(std::shared_ptr<SessionTasks> tasks, OutQueue queue,
                                       std::shared_ptr<SessionContext> ctx, wire::EndKind kind) {
  try {
    co_await finish_session(std::move(tasks), std::move(queue), std::move(ctx), kind);
  } catch (...) {
    report_panic(current_exception_text());
  }
}

// Raced against the finish: once the finish limit has passed, closes the
// connection at once and waits, with the finish going on, until the finish
// is done and this wait is cancelled.
asio::awaitable<void> close_when_late(std::shared_ptr<SessionContext> ctx, wire::EndKind kind) {
  // Counts from the start of the finish, because it is raced against finish_reporting from the
  // same point.
  co_await sleep_for(ctx->finish_limit);
  ctx->log(
      fmt::format("session {} did not finish within {} ms: closed at once", ctx->number, ctx->finish_limit.count()));
  ctx->conn->close_now(wire::end_word(kind));
  co_await wait_until_cancelled();
}

}  // namespace

// The engine lives in slot_ under mu_; calls_ is the executor every engine call is posted to,
// which keeps the calls in the order they were made.
SessionEngine::SessionEngine(std::unique_ptr<Engine> engine, asio::any_io_executor calls) : calls_(std::move(calls)) {
  slot_.engine = std::move(engine);
}

void SessionEngine::call_if_running(std::shared_ptr<PhoneSession> session,
                                    std::move_only_function<void(Engine&)> call) {
  // shared_from_this keeps the SessionEngine alive until the posted call runs.
  asio::post(calls_, [self = shared_from_this(), session = std::move(session), call = std::move(call)]() mutable {
    std::lock_guard lock(self->mu_);
    // Checked when the call runs, not when it is queued, so a call queued before the session ended
    // is dropped if it ends meanwhile.
    if (self->slot_.engine && self->slot_.running && session->end_value() == kSessionRunning) {
      call(*self->slot_.engine);
    }
  });
}

void SessionEngine::release() {
  // Posted behind any calls already queued, so they run first. The engine is moved out under the
  // lock and destroyed when the lambda returns, after the lock is released.
  asio::post(calls_, [self = shared_from_this()] {
    std::unique_ptr<Engine> engine;
    {
      std::lock_guard lock(self->mu_);
      engine = std::move(self->slot_.engine);
      self->slot_.running = false;
    }
  });
}

asio::awaitable<wire::EndKind> run_session(WipingBytes after_hello, std::shared_ptr<SessionContext> ctx,
                                           wire::Hello hello) {
  auto ex = co_await asio::this_coro::executor;
  ctx->log(fmt::format("session {} started", ctx->number));
  const auto started_at = ctx->clock->mono_now();
  auto [queue, receiver] = OutQueue::make();
  auto shared_receiver = std::make_shared<OutReceiver>(std::move(receiver));

  // The wait happens only when a taken-over session exists and its engine still holds on. Three
  // waits race: the let go, the wait limit, and this session's own end. An own end logs nothing
  // and goes on, and the end is then seen below.
  if (ctx->previous && ctx->previous->let_go().borrow() == 0) {
    ctx->log(fmt::format("session {}: waiting for session {}'s engine to let go of the screen", ctx->number,
                         ctx->previous->number()));
    const auto wait_start = ctx->clock->mono_now();
    auto let_go = wait_let_go(ctx->previous->let_go());
    auto own_end = wait_until_ended(ctx->session->end());
    auto limit = sleep_for(ctx->wait_limit);
    auto r = co_await (std::move(let_go) || std::move(limit) || std::move(own_end));
    if (r.index() == 0) {
      ctx->log(fmt::format("session {}: session {}'s engine let go after {} ms", ctx->number, ctx->previous->number(),
                           whole_ms(ctx->clock->mono_now() - wait_start)));
    } else if (r.index() == 1) {
      ctx->log(fmt::format("session {}: session {}'s engine did not let go within {} ms: starting anyway", ctx->number,
                           ctx->previous->number(), ctx->wait_limit.count()));
    }
  }

  // The first path is read before the budget is used, so it starts from a measured round-trip
  // time.
  update_path(*ctx);

  std::shared_ptr<SessionTasks> tasks;
  // When the engine fails to start, no tasks exist; the session has already ended with Engine, so
  // the wait below returns at once.
  if (co_await start_engine(ctx, std::move(hello), queue)) {
    tasks = std::make_shared<SessionTasks>(ex);
    tasks->pump.spawn(pump_to_phone(ctx, shared_receiver));
    tasks->reader.spawn(read_phone_input(std::move(after_hello), ctx, queue));
    tasks->side.spawn(log_session_stats(ctx));
    tasks->side.spawn(watch_path(ctx));
  }
  // After this, the pump's copy is the only one, so the receiver goes away with the pump.
  shared_receiver.reset();

  auto end = ctx->session->end();
  auto value = co_await end.wait_for([](std::uint8_t v) { return v != kSessionRunning; });
  // An empty end value or a number with no matching kind counts as Lost.
  auto kind = wire::EndKind::Lost;
  if (value) {
    if (auto k = wire::end_kind_from_number(*value)) kind = *k;
  }

  // Both run inside this task and end before it goes on: the race waits for
  // the late close to be cancelled once the finish is done.
  auto finish = finish_reporting(tasks, queue, ctx, kind);
  auto late = close_when_late(ctx, kind);
  co_await (std::move(finish) || std::move(late));
  // Released only after the finish, so the posted release runs behind the stop queued by
  // finish_session.
  ctx->engine->release();

  std::uint64_t frames = 0;
  std::uint64_t skipped = 0;
  {
    std::lock_guard lock(ctx->status_mu);
    frames = ctx->status.frames;
    skipped = ctx->status.budget.skipped();
  }
  // Whole seconds are rounded, e.g. 12.5 s is logged as "13s".
  auto secs = std::chrono::duration<double>(ctx->clock->mono_now() - started_at).count();
  ctx->log(fmt::format("session {} over after {}s: {}, frames={} skipped={}", ctx->number, round_half_away(secs),
                       wire::end_word(kind), frames, skipped));
  co_return kind;
}

// ---- the session's tasks

void request_keyframe(SessionContext& ctx) {
  ctx.engine->call_if_running(ctx.session, [](Engine& engine) { engine.key_frame(); });
}

// Compares the budget's hold verdict with the last one. Starting a hold, or a new hold count while
// held, wakes the pump so it rereads hold_deadline; ending a hold only tells the engine. For
// example, false then tick true with holds 3 sets the verdict, wakes the pump and queues
// hold(true); a second tick true with holds 3 does nothing.
void tick_budget(SessionContext& ctx, MonoTime now) {
  std::lock_guard status_lock(ctx.status_mu);
  bool hold = ctx.status.budget.tick(now);
  auto holds = ctx.status.budget.holds();
  bool tell = false;
  if (hold != ctx.status.verdict) {
    ctx.status.verdict = hold;
    ctx.status.verdict_holds = holds;
    if (hold) ctx.pump_wake.send_if_modified([](std::uint64_t& n) { return ++n, true; });
    tell = true;
  } else if (hold && holds != ctx.status.verdict_holds) {
    ctx.status.verdict_holds = holds;
    ctx.pump_wake.send_if_modified([](std::uint64_t& n) { return ++n, true; });
    tell = true;
  }
  // Queued under the status lock, so the engine hears the verdicts in order.
  if (tell) ctx.engine->call_if_running(ctx.session, [hold](Engine& engine) { engine.hold(hold); });
}

// The lock is released before tick_budget, which takes status_mu itself.
bool admit_picture(SessionContext& ctx, std::size_t size, bool key, MonoTime now) {
  SendVerdict verdict;
  {
    std::lock_guard lock(ctx.status_mu);
    verdict = ctx.status.budget.try_send(size, key, now);
  }
  if (verdict.ask_keyframe) request_keyframe(ctx);
  tick_budget(ctx, now);
  return verdict.admitted;
}

void update_path(SessionContext& ctx) {
  auto path = ctx.conn->path();
  if (!path) return;
  std::lock_guard lock(ctx.status_mu);
  // A change of address or of relayed forgets the minimum round-trip time, so the new path's base
  // is measured from scratch.
  if (ctx.status.path && (ctx.status.path->relayed != path->relayed || ctx.status.path->address != path->address)) {
    ctx.status.budget.forget_min_rtt();
  }
  // rtt_ms is capped at int64 max / 1,000,000, so the duration still fits in int64 nanoseconds.
  ctx.status.budget.observe_rtt(std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(path->rtt_ms, std::numeric_limits<std::int64_t>::max() / 1'000'000))));
  ctx.status.path = std::move(path);
}

namespace {

enum class PumpWake { Item, Notified, Deadline, Cancelled };

// Each wait ends as a value: the two that lose the race for every picture
// are cancelled, and a throw per lost race would be most of the pump's cost.
asio::awaitable<PumpWake> pump_wait_item(OutReceiver* rx) {
  co_return co_await rx->ready() ? PumpWake::Item : PumpWake::Cancelled;
}
asio::awaitable<PumpWake> pump_wait_notified(WatchReceiver<std::uint64_t>* wake) {
  co_return co_await wake->next_change() == WatchChange::Cancelled ? PumpWake::Cancelled : PumpWake::Notified;
}
// as_tuple turns cancellation into an error code instead of a throw.
asio::awaitable<PumpWake> pump_wait_until(asio::steady_timer* timer, std::chrono::steady_clock::duration d) {
  timer->expires_after(d);
  auto [ec] = co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec ? PumpWake::Cancelled : PumpWake::Deadline;
}

// Writes one item; counts it on success, ends the session as lost on failure.
asio::awaitable<void> pump_write(SessionContext& ctx, std::span<const std::uint8_t> bytes, bool video) {
  auto written = co_await ctx.conn->write_all(bytes);
  if (written) {
    std::lock_guard lock(ctx.status_mu);
    if (video) {
      ++ctx.status.frames;
      ++ctx.status.period_frames;
    }
    ctx.status.period_bytes += bytes.size();
  } else {
    ctx.log(fmt::format("session {}: writing to the phone failed: {}", ctx.number, written.error().to_string()));
    ctx.session->end_with(wire::EndKind::Lost);
  }
}

}  // namespace

// Each loop rereads the hold deadline, because a wake may have started or ended a hold. A deadline
// wake ticks the budget, so a hold can time out with no input from the phone.
asio::awaitable<void> pump_to_phone(std::shared_ptr<SessionContext> ctx, std::shared_ptr<OutReceiver> receiver) {
  auto wake = ctx->pump_wake.subscribe();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::optional<MonoTime> deadline;
    {
      std::lock_guard lock(ctx->status_mu);
      deadline = ctx->status.budget.hold_deadline();
    }
    PumpWake why = PumpWake::Cancelled;
    if (deadline) {
      // A deadline already passed gives a zero wait, so the timer fires at once.
      auto left = std::max<std::chrono::nanoseconds>(*deadline - ctx->clock->mono_now(), 0ns);
      auto r = co_await (pump_wait_item(receiver.get()) || pump_wait_notified(&wake) || pump_wait_until(&timer, left));
      why = std::visit([](PumpWake w) { return w; }, r);
    } else {
      // No hold to time out: only an item or a new verdict wakes the pump.
      auto r = co_await (pump_wait_item(receiver.get()) || pump_wait_notified(&wake));
      why = std::visit([](PumpWake w) { return w; }, r);
    }
    if (why == PumpWake::Cancelled) co_return;  // the pump itself was cancelled
    if (why == PumpWake::Notified) continue;
    if (why == PumpWake::Deadline) {
      tick_budget(*ctx, ctx->clock->mono_now());
      continue;
    }
    auto item = receiver->try_recv();
    if (!item) {
      // No item and a finished receiver means the engine's side of the queue is gone, so the
      // session ends with Engine.
      if (receiver->finished()) {
        ctx->session->end_with(wire::EndKind::Engine);
        co_return;
      }
      continue;
    }
    // Items after the end are still taken off the queue, but they are dropped.
    if (!ctx->running()) continue;  // nothing reaches the phone after the end
    if (auto* fatal = std::get_if<OutItem::Fatal>(&item->value)) {
      ctx->log(fmt::format("session {}: the engine gave up: {}", ctx->number, fatal->text));
      {
        std::lock_guard lock(ctx->fatal_mu);
        ctx->fatal_text = fatal->text;
      }
      ctx->session->end_with(wire::EndKind::Engine);
    } else if (auto* video = std::get_if<OutItem::Video>(&item->value)) {
      // Video the budget refuses is skipped, not queued; the budget may also ask for a keyframe.
      if (admit_picture(*ctx, video->bytes.size(), video->key, ctx->clock->mono_now())) {
        co_await pump_write(*ctx, video->bytes, true);
      }
    } else if (auto* frame = std::get_if<OutItem::Frame>(&item->value)) {
      co_await pump_write(*ctx, frame->bytes, false);
    }
  }
}

// A malformed line is logged and the session goes on. A ping is answered directly with a pong and
// a Got confirms the budget; neither reaches the engine. A note is logged, cut to 300 graphemes.
// Keyframe and Cfg first end any hold, then fall through to the engine like other messages.
void handle_phone_line(SessionContext& ctx, std::string_view line, OutQueue& queue) {
  auto msg = wire::PhoneMsg::parse_line(line);
  if (!msg) {
    ctx.log(fmt::format("session {}: {}", ctx.number, msg.error().to_string()));
    return;
  }
  auto now = ctx.clock->mono_now();
  if (auto* ping = msg->get_if<wire::PhoneMsg::Ping>()) {
    queue.push(OutItem::Frame{wire::Frame::event(wire::event_pong(ping->at))});
    return;
  }
  if (auto* got = msg->get_if<wire::PhoneMsg::Got>()) {
    {
      std::lock_guard lock(ctx.status_mu);
      ctx.status.budget.confirm(got->n);
    }
    tick_budget(ctx, now);
    return;
  }
  if (auto* note = msg->get_if<wire::PhoneMsg::Note>()) {
    ctx.log(fmt::format("session {}: note from the phone: {}", ctx.number, take_graphemes(note->s, 300)));
    return;
  }
  if (msg->is<wire::PhoneMsg::Keyframe>() || msg->is<wire::PhoneMsg::Cfg>()) {
    {
      std::lock_guard lock(ctx.status_mu);
      ctx.status.budget.end_hold(now);
    }
    tick_budget(ctx, now);
  }
  ctx.engine->call_if_running(ctx.session,
                              [m = std::move(*msg)](Engine& engine) mutable { engine.handle(std::move(m)); });
}

// Starts with the bytes that followed the hello, so lines already received are not lost. Reads are
// capped at 262,144 bytes. An empty read means the phone closed (PhoneLeft); a read or split error
// means Lost.
asio::awaitable<void> read_phone_input(WipingBytes after_hello, std::shared_ptr<SessionContext> ctx, OutQueue queue) {
  wire::LineSplitter splitter;
  WipingBytes chunk = std::move(after_hello);
  for (;;) {
    auto lines = splitter.push(std::span<const std::uint8_t>(chunk));
    if (!lines) {
      ctx->log(fmt::format("session {}: phone input is not readable: {}", ctx->number, lines.error()));
      ctx->session->end_with(wire::EndKind::Lost);
      co_return;
    }
    for (const auto& line : *lines) handle_phone_line(*ctx, line.view(), queue);
    auto next = co_await ctx->conn->read(262'144);
    if (!next) {
      ctx->log(fmt::format("session {}: reading from the phone failed: {}", ctx->number, next.error().to_string()));
      ctx->session->end_with(wire::EndKind::Lost);
      co_return;
    }
    if (next->empty()) {
      ctx->session->end_with(wire::EndKind::PhoneLeft);
      co_return;
    }
    chunk = std::move(*next);
  }
}

asio::awaitable<void> watch_path(std::shared_ptr<SessionContext> ctx) {
  for (;;) {
    // Polled every 250 ms until the session ends.
    co_await sleep_for(250ms);
    if (!ctx->running()) co_return;
    update_path(*ctx);
  }
}

asio::awaitable<void> log_session_stats(std::shared_ptr<SessionContext> ctx) {
  // The period is at least 10 ms. For example, a 2000 ms period with 120 frames and 500,000 bytes
  // logs fps=60 and kbps=2000.
  auto period = std::max<std::chrono::milliseconds>(ctx->stats_period, 10ms);
  const double secs = std::chrono::duration<double>(period).count();
  for (;;) {
    co_await sleep_for(period);
    if (!ctx->running()) co_return;
    std::uint64_t frames, bytes, in_flight, skipped, holds, held_ms;
    std::optional<std::uint64_t> base_us;
    {
      std::lock_guard lock(ctx->status_mu);
      frames = std::exchange(ctx->status.period_frames, 0);
      bytes = std::exchange(ctx->status.period_bytes, 0);
      auto& b = ctx->status.budget;
      in_flight = b.in_flight();
      skipped = b.skipped();
      holds = b.holds();
      held_ms = whole_ms(b.total_held(ctx->clock->mono_now()));
      base_us = b.min_rtt();
    }
    auto path = ctx->conn->path();
    std::string_view kind = !path ? "NONE" : path->relayed ? "RELAY" : "DIRECT";
    std::uint64_t rtt = path ? path->rtt_ms : 0;
    // min_rtt is in microseconds, so it is divided by 1000 to log milliseconds, e.g. 23,400 gives
    // "23ms".
    auto base = base_us ? fmt::format("{}ms", *base_us / 1000) : std::string("none");
    ctx->log(
        fmt::format("session {} path={} rtt={}ms fps={} kbps={} unconfirmed={}KB skipped={} holds={} held={}ms "
                    "base={}",
                    ctx->number, kind, rtt, round_half_away(static_cast<double>(frames) / secs),
                    round_half_away(static_cast<double>(bytes) * 8.0 / 1000.0 / secs), in_flight / 1000, skipped, holds,
                    held_ms, base));
  }
}

}  // namespace hoplark::host
