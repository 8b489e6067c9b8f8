// One phone session from welcome to goodbye: it waits for the previous
// session's engine to let go of the screen, starts its own engine, runs the
// pump, the reader, the statistics line and the path watcher, and finishes
// with the words the end kind asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/log.h"
#include "base/runtime.h"
#include "base/watch.h"
#include "engine/engine.h"
#include "outbound/outbound.h"
#include "service_core/send_budget.h"
#include "service_core/service_core.h"
#include "wire/events.h"

namespace hoplark::host {

// The session's engine behind its lock.
struct EngineSlot {
  std::unique_ptr<Engine> engine;
  bool started = false;
  bool running = false;
};

// Every call into the session's engine runs on one strand of the runtime's
// blocking pool, with the engine's lock held: calls keep the order in which
// the session made them, never overlap, and a slow engine holds up no worker.
class SessionEngine : public std::enable_shared_from_this<SessionEngine> {
 public:
  // `calls`: a strand of the blocking pool.
  SessionEngine(std::unique_ptr<Engine> engine, asio::any_io_executor calls);

  // Queues a call that is made only while the engine runs and `session` has
  // not ended; the caller never waits for it.
  void call_if_running(std::shared_ptr<PhoneSession> session, std::move_only_function<void(Engine&)> call);

  // Runs fn(slot) after every call queued before it and resumes with its result.
  template <class F>
  auto with_slot(F fn) -> asio::awaitable<std::invoke_result_t<F, EngineSlot&>> {
    return run_on(calls_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
      std::lock_guard lock(self->mu_);
      return fn(self->slot_);
    });
  }

  // Drops the engine on the strand (its destructor may wait for its threads);
  // later calls find none.
  void release();

 private:
  std::mutex mu_;
  EngineSlot slot_;
  asio::any_io_executor calls_;
};

// The state the session's tasks share, under one lock.
struct SessionStatus {
  SendBudget budget;
  std::optional<ConnectionPath> path;
  std::uint64_t verdict_holds = 0;
  std::uint64_t frames = 0;
  std::uint64_t period_frames = 0;
  std::uint64_t period_bytes = 0;
  bool verdict = false;
};

// Shared by the session's tasks. Calls into the engine queued under the
// status lock keep the order of the verdicts they carry.
struct SessionContext {
  std::shared_ptr<SessionEngine> engine;
  std::mutex fatal_mu;
  std::optional<std::string> fatal_text;
  // Wakes the pump so that it reads the hold deadline again; a notification
  // while the pump is busy wakes its next wait.
  WatchSender<std::uint64_t> pump_wake = make_watch<std::uint64_t>(0).first;
  LogSink log;
  std::uint64_t number = 0;
  std::shared_ptr<PhoneSession> previous;
  std::mutex status_mu;
  SessionStatus status;
  std::shared_ptr<PhoneSession> session;
  std::shared_ptr<CoreConnection> conn;
  std::chrono::milliseconds wait_limit{3'000};
  // How long the session's finish may take before its connection is closed at once.
  std::chrono::milliseconds finish_limit{3'000};
  std::chrono::milliseconds stats_period{5'000};
  std::shared_ptr<const Clock> clock = system_clock();

  bool running() const { return session->end_value() == kSessionRunning; }
};

// Runs the session to its end and returns its end kind.
asio::awaitable<wire::EndKind> run_session(WipingBytes after_hello, std::shared_ptr<SessionContext> ctx,
                                           wire::Hello hello);

// The session's tasks and the helpers they share.
asio::awaitable<void> pump_to_phone(std::shared_ptr<SessionContext> ctx, std::shared_ptr<OutReceiver> receiver);
asio::awaitable<void> read_phone_input(WipingBytes after_hello, std::shared_ptr<SessionContext> ctx, OutQueue queue);
asio::awaitable<void> watch_path(std::shared_ptr<SessionContext> ctx);
asio::awaitable<void> log_session_stats(std::shared_ptr<SessionContext> ctx);
void handle_phone_line(SessionContext& ctx, std::string_view line, OutQueue& queue);
void update_path(SessionContext& ctx);
void tick_budget(SessionContext& ctx, MonoTime now);
void request_keyframe(SessionContext& ctx);
// The budget's verdict on one picture of the engine: a key frame is asked for
// when it says so, the hold verdict is passed on, and true when it may go.
bool admit_picture(SessionContext& ctx, std::size_t size, bool key, MonoTime now);

// Milliseconds of a duration, rounded down.
std::uint64_t whole_ms(std::chrono::nanoseconds d);

}  // namespace hoplark::host
