/*
 * Runs the supervisor for one engine. A loop takes channel messages, reacts to console readings,
 * starts, moves and ends helpers, and keeps the frame gate's hold state. Helpers are numbered by
 * generation, and FrameGate and LineGate hold the current one, or 0 when none runs, so messages
 * tagged for an older helper are dropped or counted. Starting a helper runs the starter on its own
 * thread so a Stop can cut the wait short, and other messages queue in pending_ until it returns.
 * Giving up pushes a fatal text to the phone, ends the helper, and leaves the loop waiting for
 * Stop.
 */
#include "process_engine/supervisor.h"

#include <deque>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.h"
#include "process_engine/helper_reader.h"
#include "video_loop/video_loop.h"

namespace hoplark::host {

using namespace std::chrono_literals;

std::string phone_lines_came(std::uint64_t n) {
  return n == 1 ? std::string("1 phone line came") : fmt::format("{} phone lines came", n);
}

std::string exit_status_text(std::optional<std::uint32_t> code) {
  if (!code) return "no exit code";
  // Codes from 0x80000000 up print as hex, so 2147483648 prints as 0x80000000.
  if (*code < 0x8000'0000u) return std::to_string(*code);
  return fmt::format("0x{:08x}", *code);
}

// Only the fact that a wake came is kept, so at most one wake reaches the next helper; every other
// line adds to dropped.
void LineGate::note_unsent(const wire::PhoneMsg& msg) {
  if (msg.is<wire::PhoneMsg::Wake>()) {
    wake_seen = true;
  } else {
    ++dropped;
  }
}

namespace {

// Bounds each channel wait, so console changes and hold rechecks are looked at every 50 ms even
// when no message comes.
constexpr std::chrono::milliseconds kTurn{50};
constexpr std::chrono::milliseconds kRecheckEvery{100};
constexpr std::chrono::seconds kEndedHelperStop{1};
constexpr std::chrono::seconds kHelperStopLimit{3};
constexpr std::string_view kSomeoneElseText = "someone else is using this PC";
constexpr std::string_view kSomeoneElseLog = "someone else is on the console: the phone is told so";

using StartResult = std::expected<std::unique_ptr<HelperProcess>, std::string>;

// One helper start on a thread of its own, so that a stop is seen while the
// start waits for the helper's pipe. When the supervisor has stopped
// waiting, the thread ends the helper it got itself; it counts in the run
// watch until then, so the engine does not read as let go while a helper of
// it may still come up.
struct StartAttempt {
  // result is set by the start thread unless abandoned, and abandoned is set by the supervisor on
  // Stop, both under mu, so exactly one side ends a helper that comes up late.
  std::mutex mu;
  std::optional<StartResult> result;
  bool abandoned = false;
};

struct RunningHelper {
  std::unique_ptr<HelperProcess> process;
  // Real generations start at 1, because next_generation_ is incremented before use.
  std::uint64_t generation = 0;
  std::uint32_t session = 0;
  std::uint32_t pid = 0;
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorSetup s)
      : link_(std::move(s.link)),
        channel_(link_->channel),
        line_gate_(link_->line_gate),
        starter_(std::move(s.starter)),
        console_(std::move(s.console)),
        watch_(console_->subscribe()),
        owner_(std::move(s.owner)),
        log_(std::move(s.log)),
        settings_(s.settings),
        out_(std::move(s.out)),
        run_watch_(std::move(s.run_watch)) {}

  void run() {
    auto first = watch_.borrow_and_update();
    {
      std::lock_guard lock(gate_->mu);
      // Logons counted before the engine ran are taken as seen, so they begin no hold.
      gate_->logons_seen = first.logons;
    }
    on_console_change(first);
    while (!stop_seen_) {
      auto msg = next_message();
      if (stop_seen_) break;
      if (msg) handle(std::move(*msg));
      if (stop_seen_) break;
      if (!given_up_) {
        // The reading is judged again while waiting even when unchanged, so a Waiting verdict can
        // turn Overdue with no new reading.
        if ((watch_.has_changed() && !watch_.sender_gone()) || waiting_) {
          on_console_change(watch_.borrow_and_update());
        }
        if (!given_up_ && !stop_seen_) hold_bookkeeping();
      }
      if (!stop_seen_) key_frame_after_hold();
    }
    // After the loop: the counts are logged, the helper is ended, and the queue and channel are
    // closed so their readers see the end.
    log_count(held_dropped_, " while frames were held: dropped");
    log_count(stalled_dropped_, " before a frame went to the phone again: dropped");
    stop_helper();
    log_line_gate_dropped();
    out_.close();
    channel_->close();
  }

 private:
  std::optional<SupervisorMsg> next_message() {
    // Messages queued while a start was being waited on go first, in arrival order.
    if (!pending_.empty()) {
      auto msg = std::move(pending_.front());
      pending_.pop_front();
      if (std::holds_alternative<SupervisorMsg::Stop>(msg.value)) stop_seen_ = true;
      return msg;
    }
    auto now = std::chrono::steady_clock::now();
    auto deadline = now + kTurn;
    // A recheck due sooner shortens the wait, but never into the past: with a recheck due in 20
    // ms, the wait is 20 ms rather than 50.
    if (recheck_at_ && *recheck_at_ < deadline) deadline = std::max(*recheck_at_, now);
    auto msg = channel_->receive_until(deadline);
    if (msg && std::holds_alternative<SupervisorMsg::Stop>(msg->value)) stop_seen_ = true;
    return msg;
  }

  void handle(SupervisorMsg msg) {
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, SupervisorMsg::Keyframe> ||
                        std::is_same_v<T, SupervisorMsg::KeyframeWanted>) {
            // A key-frame request tagged for an earlier helper is dropped, so it never reaches a
            // successor.
            if (helper_ && helper_->generation == m.generation) send({wire::ToHelper::Keyframe{}});
          } else if constexpr (std::is_same_v<T, SupervisorMsg::Hold>) {
            if (helper_ && helper_->generation == m.generation) send({wire::ToHelper::Hold{m.on}});
          } else if constexpr (std::is_same_v<T, SupervisorMsg::Recheck>) {
            recheck_now_ = true;
          } else if constexpr (std::is_same_v<T, SupervisorMsg::HelperEnded>) {
            helper_ended(m.generation, m.said_gone);
          } else if constexpr (std::is_same_v<T, SupervisorMsg::Line>) {
            line(std::move(m.msg), m.generation);
          }
        },
        msg.value);
  }

  // Writes to the helper other than the start line: a failure shows as the
  // reader's broken pipe.
  void send(const wire::ToHelper& msg) {
    if (helper_) (void)helper_->process->send(msg);
  }

  void line(wire::PhoneMsg msg, std::uint64_t g) {
    bool holding = false, stalled = false;
    {
      std::lock_guard lock(gate_->mu);
      holding = gate_->hold_since.has_value();
      stalled = gate_->stalled;
    }
    // Only lines that act are held back; a release always goes through, or a
    // key or button could stay down.
    bool acts = msg.input_role() == wire::InputRole::Acts;
    // An input line arriving with neither a hold nor a stall reports and resets the count left
    // from the last stall.
    if (!holding && !stalled && msg.is_input()) {
      log_count(stalled_dropped_, " before a frame went to the phone again: dropped");
    }
    if (helper_) {
      bool current = g == helper_->generation;
      // While holding, acting lines and unlocks for the current helper are dropped and counted.
      // While stalled, only acting lines are. A wake goes through even with an old tag, and other
      // stale lines count in the line gate.
      if (holding && current && (acts || msg.is<wire::PhoneMsg::Unlock>())) {
        ++held_dropped_;
      } else if (stalled && current && acts) {
        ++stalled_dropped_;
      } else if (msg.is<wire::PhoneMsg::Wake>() || current) {
        send({wire::ToHelper::Line{std::move(msg)}});
      } else {
        std::lock_guard lock(line_gate_->mu);
        ++line_gate_->dropped;
      }
      return;
    }
    std::lock_guard lock(line_gate_->mu);
    line_gate_->note_unsent(msg);
  }

  void helper_ended(std::uint64_t g, bool said_gone) {
    // A report from a helper already replaced or moved is ignored.
    if (!helper_ || helper_->generation != g) return;
    auto ended = std::move(*helper_);
    helper_.reset();
    // Clearing first makes lines that arrive during the stop below be noted rather than tagged for
    // the dead helper.
    clear_generations();
    ended.process->stop(kEndedHelperStop);
    log_(fmt::format("helper {} {} ({})", ended.pid, said_gone ? "ended unasked" : "died",
                     exit_status_text(ended.process->exit_code())));
    // While the restart window has room, the last reading is judged again, which starts a new
    // helper if the console is clear.
    if (restarts_.note_death(std::chrono::steady_clock::now())) {
      on_console_change(watch_.borrow());
    } else {
      give_up_after_deaths();
    }
  }

  void give_up_after_deaths() {
    give_up(kEngineText, fmt::format("the helper died {} times within {} s: the phone is told the engine sentence",
                                     kRestartLimit, kRestartWindow.count()));
  }

  // Each gate is cleared under its own lock, never both at once.
  void clear_generations() {
    {
      std::lock_guard lock(gate_->mu);
      gate_->generation = 0;
    }
    std::lock_guard lock(line_gate_->mu);
    line_gate_->generation = 0;
  }

  void log_count(std::uint64_t& n, std::string_view tail) {
    if (n == 0) return;
    log_(phone_lines_came(n) + std::string(tail));
    // Reset so each dropped line is reported once.
    n = 0;
  }

  void log_line_gate_dropped() {
    std::uint64_t n = 0;
    {
      std::lock_guard lock(line_gate_->mu);
      n = std::exchange(line_gate_->dropped, 0);
    }
    log_count(n, " while no helper ran: dropped");
  }

  void check_sign_in_screen(const ConsoleSession& reading) {
    bool began = false;
    {
      std::lock_guard lock(gate_->mu);
      began = gate_->sign_in_check(reading, std::chrono::steady_clock::now());
    }
    if (began) log_(kSignInHoldText);
  }

  void on_console_change(const ConsoleSession& reading) {
    if (given_up_ || stop_seen_) return;
    auto now = std::chrono::steady_clock::now();
    bool logon_hold = false;
    {
      std::lock_guard lock(gate_->mu);
      // A rise in the logon count starts a hold if none runs, and bumps hold_events so a recheck
      // already under way cannot lift it.
      if (reading.logons > gate_->logons_seen) {
        gate_->logons_seen = reading.logons;
        ++gate_->hold_events;
        gate_->want_key = true;
        if (!gate_->hold_since) {
          gate_->begin_hold(now);
          logon_hold = true;
        }
      }
    }
    if (logon_hold) log_(kLogonHoldText);
    check_sign_in_screen(reading);
    auto verdict = change_wait_.judge(owner_check(reading, owner_, true), now);
    // waiting_ lets the Waiting log appear once per spell of waiting.
    bool was_waiting = std::exchange(waiting_, verdict.kind == ClearVerdict::Kind::Waiting);
    switch (verdict.kind) {
      case ClearVerdict::Kind::Clear:
        if (!helper_) {
          start_helper(verdict.session);
        } else if (helper_->session != verdict.session) {
          move_helper(verdict.session);
        }
        break;
      case ClearVerdict::Kind::SomeoneElse:
        give_up(kSomeoneElseText, kSomeoneElseLog);
        break;
      case ClearVerdict::Kind::Waiting:
        if (!was_waiting) {
          log_(fmt::format("waiting up to {} ms for the console: {}",
                           std::chrono::milliseconds(kConsoleClearLimit).count(),
                           reading.session ? "the console's user cannot be read" : "no console session"));
        }
        break;
      case ClearVerdict::Kind::Overdue:
        give_up(kEngineText, fmt::format("the console was not clear for {} ms: the phone is told the engine sentence",
                                         std::chrono::milliseconds(kConsoleClearLimit).count()));
        break;
    }
  }

  void hold_bookkeeping() {
    std::optional<MonoTime> since;
    std::uint64_t holds = 0;
    {
      std::lock_guard lock(gate_->mu);
      since = gate_->hold_since;
      holds = gate_->holds;
    }
    // With no hold, any recheck that was asked for or scheduled is dropped.
    if (!since) {
      recheck_now_ = false;
      recheck_at_.reset();
      return;
    }
    bool now_asked = std::exchange(recheck_now_, false);
    auto now = std::chrono::steady_clock::now();
    // A new hold, or none scheduled, restarts the recheck wait's unclear time and rechecks at
    // once; otherwise it waits until asked or due.
    if (holds != recheck_hold_no_ || !recheck_at_) {
      recheck_hold_no_ = holds;
      recheck_wait_.unclear_since.reset();
      recheck_console(now);
    } else if (now_asked || now >= *recheck_at_) {
      recheck_console(now);
    }
  }

  void recheck_console(MonoTime now) {
    // Set first, so the next recheck is 100 ms later whatever this verdict is.
    recheck_at_ = now + kRecheckEvery;
    std::uint64_t events_before = 0;
    bool on_winlogon = false;
    {
      std::lock_guard lock(gate_->mu);
      // Taken before the console is read; lift_hold compares it, so an event during the read keeps
      // the hold.
      events_before = gate_->hold_events;
      on_winlogon = gate_->helper_on_winlogon();
    }
    auto fresh = console_->current();
    // True only when the helper runs in the session just read and the gate says it is on winlogon.
    bool nobody_clear = helper_ && fresh.session && helper_->session == *fresh.session && on_winlogon;
    auto verdict = recheck_wait_.judge(owner_check(fresh, owner_, nobody_clear), now);
    switch (verdict.kind) {
      case ClearVerdict::Kind::Clear:
        lift_hold(fresh, events_before, verdict.session, now);
        break;
      case ClearVerdict::Kind::SomeoneElse:
        give_up(kSomeoneElseText, kSomeoneElseLog);
        break;
      case ClearVerdict::Kind::Waiting:
        break;
      case ClearVerdict::Kind::Overdue:
        give_up(kEngineText,
                fmt::format("the console did not read clear for {} ms while frames were held: the phone is told "
                            "the engine sentence",
                            std::chrono::milliseconds(kConsoleClearLimit).count()));
        break;
    }
  }

  void lift_hold(const ConsoleSession& fresh, std::uint64_t events_before, std::uint32_t session, MonoTime now) {
    // The readers compare with the published value, so that is what the
    // lift is remembered for.
    std::optional<ConsoleSession> copy;
    // Kept only for a user read as a Sid; otherwise cleared_for becomes empty.
    if (fresh.user.kind == ConsoleUser::Kind::Sid) copy = watch_.borrow();
    bool was_holding = false;
    std::optional<MonoTime> since;
    std::uint64_t held = 0;
    {
      std::lock_guard lock(gate_->mu);
      // A hold event that came during the look keeps the hold.
      if (gate_->hold_events != events_before) return;
      since = gate_->hold_since;
      was_holding = since.has_value();
      gate_->hold_since.reset();
      // From the lift on the gate reads stalled, and while it stays set key_frame_after_hold keeps
      // asking for key frames at the gate's pace.
      gate_->stalled = was_holding;
      gate_->cleared_for = std::move(copy);
      gate_->want_key = true;
      gate_->last_key_request = now;
      held = gate_->held;
    }
    // Nothing else happens when no hold was on, for instance one already lifted.
    if (!was_holding) return;
    recheck_at_.reset();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count();
    log_(
        fmt::format("frames flow again after {} ms, {} held: a fresh read of the console says this phone's", ms, held));
    log_count(held_dropped_, " while frames were held: dropped");
    if (!helper_) {
      start_helper(session);
    } else if (helper_->session == session) {
      send({wire::ToHelper::Keyframe{}});
    } else {
      move_helper(session);
    }
  }

  void key_frame_after_hold() {
    bool ask = false;
    {
      std::lock_guard lock(gate_->mu);
      // Paced by key_request_due, so a stalled gate asks for a key frame only when one is due
      // rather than every turn.
      ask = gate_->stalled && gate_->want_key && !gate_->hold_since &&
            gate_->key_request_due(std::chrono::steady_clock::now());
    }
    if (ask) send({wire::ToHelper::Keyframe{}});
  }

  void give_up(std::string_view phone_text, std::string_view log_text) {
    if (given_up_) return;
    given_up_ = true;
    waiting_ = false;
    recheck_at_.reset();
    log_(log_text);
    log_count(held_dropped_, " while frames were held: dropped");
    log_count(stalled_dropped_, " before a frame went to the phone again: dropped");
    // The helper is taken out and the generations cleared before anything else, so lines arriving
    // meanwhile are noted rather than sent.
    auto helper = std::exchange(helper_, std::nullopt);
    clear_generations();
    if (helper) (void)helper->process->send({wire::ToHelper::Stop{}});
    // The Stop line goes before the fatal text and the helper is ended after it, so the phone is
    // told without waiting up to kHelperStopLimit.
    out_.push_fatal(phone_text);
    if (helper) end_helper(*helper);
  }

  void end_helper(RunningHelper& helper) {
    // Waits up to kHelperStopLimit for the helper to end after its Stop line before it is killed.
    helper.process->stop(kHelperStopLimit);
    log_(fmt::format("helper ended ({})", exit_status_text(helper.process->exit_code())));
  }

  void stop_helper() {
    auto helper = std::exchange(helper_, std::nullopt);
    if (!helper) return;
    clear_generations();
    (void)helper->process->send({wire::ToHelper::Stop{}});
    end_helper(*helper);
  }

  void move_helper(std::uint32_t session) {
    log_(fmt::format("helper moved to console session {}", session));
    // The old helper is fully ended before the new one starts, so two never run at once.
    stop_helper();
    start_helper(session);
  }

  void start_helper(std::uint32_t session) {
    while (!given_up_ && !stop_seen_) {
      auto error = try_start_helper(session);
      if (!error) return;
      if (stop_seen_) return;
      log_(fmt::format("the helper would not start in console session {}: {}", session, *error));
      // Every failed start counts as a death, so repeated failures fill the restart window and end
      // in give_up.
      if (!restarts_.note_death(std::chrono::steady_clock::now())) {
        give_up_after_deaths();
        return;
      }
    }
  }

  // The error text of a failed attempt; none when the helper runs (or a
  // stop came during the start).
  std::optional<std::string> try_start_helper(std::uint32_t session) {
    // Taken even when the attempt fails, so numbers may skip but are never reused.
    std::uint64_t generation = ++next_generation_;
    auto started = start_watching_for_stop(session);
    if (stop_seen_) return std::nullopt;
    if (!started) return started.error();
    auto process = std::move(*started);
    std::uint32_t pid = process->pid();
    auto reader = process->take_reader();
    if (!reader) {
      process->stop(0s);
      return "it gave no pipe to read";
    }
    {
      std::lock_guard lock(gate_->mu);
      // The frame gate takes the new generation and a fresh key-frame state before the reader
      // thread exists.
      gate_->generation = generation;
      gate_->want_key = true;
      gate_->last_key_request.reset();
      gate_->helper_desktop.reset();
      gate_->left_winlogon = false;
    }
    check_sign_in_screen(watch_.borrow());
    HelperReaderContext context{channel_, std::move(reader), gate_, console_->subscribe(), out_, log_, generation, pid};
    try {
      std::thread([c = std::move(context)]() mutable {
        set_thread_name("hoplark-helper-reader");
        read_helper_frames(std::move(c));
      }).detach();
    } catch (const std::system_error& e) {
      clear_generations();
      process->stop(0s);
      return fmt::format("no thread to read it: {}", e.what());
    }
    bool wake = false;
    {
      std::lock_guard lock(line_gate_->mu);
      // Lines are tagged for this helper only from here, once its reader runs. wake_seen is taken
      // in the same lock, so a noted wake is replayed exactly once, after the Start line.
      line_gate_->generation = generation;
      wake = std::exchange(line_gate_->wake_seen, false);
    }
    auto sent = process->send({wire::ToHelper::Start{settings_.width, settings_.fps, settings_.bitrate}});
    if (!sent) {
      // Lines posted under this generation in the meantime then find no helper and are noted or
      // counted.
      clear_generations();
      process->stop(0s);
      return fmt::format("its start could not be sent ({})", describe(sent.error().kind()));
    }
    if (wake) (void)process->send({wire::ToHelper::Line{wire::PhoneMsg{wire::PhoneMsg::Wake{}}}});
    helper_ = RunningHelper{std::move(process), generation, session, pid};
    log_(fmt::format("helper started in console session {} (pid {})", session, pid));
    log_line_gate_dropped();
    return std::nullopt;
  }

  // Runs the starter on its own thread and waits for it while watching the
  // channel: a Stop ends the wait at once; other messages wait their turn.
  StartResult start_watching_for_stop(std::uint32_t session) {
    // The start thread counts in the run watch until it ends, including any time it spends ending
    // a helper that came up after being abandoned. Its channel->wake() cuts the kTurn wait short
    // once a result is there.
    auto attempt = std::make_shared<StartAttempt>();
    run_watch_.add_thread();
    try {
      std::thread([attempt, starter = starter_, session, channel = channel_, log = log_, watch = run_watch_]() mutable {
        set_thread_name("hoplark-helper-start");
        StartResult result = starter(session);
        std::unique_lock lock(attempt->mu);
        if (attempt->abandoned) {
          lock.unlock();
          if (result) {
            (*result)->stop(0s);
            log(fmt::format("helper {} came up after the engine stopped: ended ({})", (*result)->pid(),
                            exit_status_text((*result)->exit_code())));
          }
        } else {
          attempt->result = std::move(result);
          lock.unlock();
          channel->wake();
        }
        watch.thread_ended();
      }).detach();
    } catch (const std::system_error& e) {
      run_watch_.thread_ended();
      return std::unexpected(fmt::format("no thread to start it: {}", e.what()));
    }
    for (;;) {
      {
        std::lock_guard lock(attempt->mu);
        // Moving the result out leaves the optional holding a moved-from value.
        if (attempt->result) return std::move(*attempt->result);
      }
      auto msg = channel_->receive_until(std::chrono::steady_clock::now() + kTurn);
      if (!msg) continue;
      if (std::holds_alternative<SupervisorMsg::Stop>(msg->value)) {
        stop_seen_ = true;
        std::unique_lock lock(attempt->mu);
        attempt->abandoned = true;
        // If the start has already finished and succeeded, the helper is ended here; a failed
        // result has nothing to end. Otherwise the start thread sees abandoned and ends it.
        if (attempt->result && *attempt->result) {
          // It came up just now: ended here like a stopped helper.
          auto process = std::move(**attempt->result);
          lock.unlock();
          process->stop(0s);
        }
        return std::unexpected(std::string("the engine stopped"));
      }
      // Any message other than Stop waits in pending_ for the main loop.
      pending_.push_back(std::move(*msg));
    }
  }

  std::shared_ptr<SupervisorLink> link_;
  std::shared_ptr<SupervisorChannel> channel_;
  std::shared_ptr<LineGate> line_gate_;
  HelperStarter starter_;
  std::shared_ptr<ConsoleWatch> console_;
  WatchReceiver<ConsoleSession> watch_;
  std::optional<std::string> owner_;
  LogSink log_;
  VideoSettings settings_;
  OutQueue out_;
  EngineRunWatch run_watch_;
  std::shared_ptr<FrameGate> gate_ = std::make_shared<FrameGate>();
  RestartWindow restarts_;
  ConsoleClearWait change_wait_;
  ConsoleClearWait recheck_wait_;
  std::optional<MonoTime> recheck_at_;
  std::optional<RunningHelper> helper_;
  std::uint64_t next_generation_ = 0;
  std::uint64_t recheck_hold_no_ = 0;
  std::uint64_t held_dropped_ = 0;
  std::uint64_t stalled_dropped_ = 0;
  std::deque<SupervisorMsg> pending_;
  bool waiting_ = false;
  bool recheck_now_ = false;
  bool given_up_ = false;
  bool stop_seen_ = false;
};

}  // namespace

void supervise(SupervisorSetup setup) {
  set_thread_name("hoplark-supervisor");
  // Copies are taken before setup is moved, so the catch can still use them; the count always
  // ends, even after an exception.
  EngineRunWatch run_watch = setup.run_watch;
  OutQueue out = setup.out;
  auto log = setup.log;
  try {
    Supervisor(std::move(setup)).run();
  } catch (...) {
    log("the engine's supervisor thread panicked: the engine stops");
    out.push_fatal(kEngineText);
    out.close();
  }
  run_watch.thread_ended();
}

}  // namespace hoplark::host
