// One phone session from welcome to goodbye: it waits for the previous
// session's engine to let go of the screen, starts its own engine, runs the
// pump, the reader, the statistics line and the path watcher, and finishes
// with the words the end kind asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/engine.h"
#include "events.h"
#include "log.h"
#include "out/out.h"
#include "service_core/send_budget.h"
#include "service_core/service_core.h"
#include "watch.h"

namespace hoplark::host {

// The session's engine behind its lock. Every call into the engine is made
// with the lock held.
struct EngineSlot {
  std::unique_ptr<Engine> engine;
  bool started = false;
  bool running = false;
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

// Shared by the session's tasks. When both the status lock and the engine
// lock are held, the status lock is taken first.
struct SessionContext {
  std::mutex engine_mu;
  EngineSlot engine;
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
  std::chrono::milliseconds stats_period{5'000};
  std::shared_ptr<const Clock> clock = system_clock();

  bool running() const { return session->end_value() == kSessionRunning; }
};

// Runs the session to its end and returns its end kind.
asio::awaitable<wire::EndKind> run_session(std::vector<std::uint8_t> after_hello, std::shared_ptr<SessionContext> ctx,
                                           wire::Hello hello);

// The session's tasks and the helpers they share.
asio::awaitable<void> pump_to_phone(std::shared_ptr<SessionContext> ctx, std::shared_ptr<OutReceiver> receiver);
asio::awaitable<void> read_phone_input(std::vector<std::uint8_t> after_hello, std::shared_ptr<SessionContext> ctx,
                                       OutQueue queue);
asio::awaitable<void> watch_path(std::shared_ptr<SessionContext> ctx);
asio::awaitable<void> log_session_stats(std::shared_ptr<SessionContext> ctx);
void handle_phone_line(SessionContext& ctx, std::string_view line, OutQueue& queue);
void update_path(SessionContext& ctx);
void tick_budget(SessionContext& ctx, MonoTime now);
void request_keyframe(SessionContext& ctx);

// Milliseconds of a duration, rounded down.
std::uint64_t whole_ms(std::chrono::nanoseconds d);

}  // namespace hoplark::host
