/*
 * Holds the rules behind frame holds and the supervisor's mailbox. FrameGate's methods expect the
 * caller to hold the gate's mu. owner_check turns a console value into clear, someone else or
 * unclear for a phone's owner, and ConsoleClearWait turns a run of unclear readings into waiting,
 * then overdue. RestartWindow counts recent helper deaths. SupervisorChannel is a
 * mutex-and-condition-variable queue from many posters to one reader.
 */
#include "process_engine/frame_gate.h"

#include "base/text.h"

namespace hoplark::host {

bool is_winlogon_name(std::string_view name) {
  // The size test lets a name of any other length fail before the case-insensitive compare.
  return name.size() == 8 && equals_ignoring_ascii_case(name, "winlogon");
}

bool FrameGate::helper_on_winlogon() const {
  return helper_desktop && is_winlogon_name(*helper_desktop);
}

void FrameGate::begin_hold(MonoTime now, std::uint64_t first_held) {
  hold_since = now;
  held = first_held;
  ++holds;
}

bool FrameGate::key_request_due(MonoTime now) {
  if (last_key_request && now - *last_key_request < kKeyRequestInterval) return false;
  last_key_request = now;
  return true;
}

bool FrameGate::sign_in_check(const ConsoleSession& reading, MonoTime now) {
  if (cleared_for) {
    // The comparison that publishing uses, plus the logon count: a logon
    // since the lift makes it another reading.
    if (*cleared_for == reading && cleared_for->logons == reading.logons) return false;
    cleared_for.reset();
  }
  if (!reading.session || reading.user.kind != ConsoleUser::Kind::Nobody) return false;
  // No new hold when the helper already shows the sign-in desktop or a hold is already on.
  if (helper_on_winlogon() || hold_since) return false;
  ++hold_events;
  want_key = true;
  begin_hold(now);
  return true;
}

ConsoleReading owner_check(const ConsoleSession& console, const std::optional<std::string>& owner, bool nobody_clear) {
  using Kind = ConsoleReading::Kind;
  if (!console.session) return {Kind::Unclear};
  switch (console.user.kind) {
    case ConsoleUser::Kind::Nobody:
      return nobody_clear ? ConsoleReading{Kind::Clear, *console.session} : ConsoleReading{Kind::Unclear};
    case ConsoleUser::Kind::Sid:
      // An empty owner never matches, even against an empty SID.
      if (owner && !owner->empty() && *owner == console.user.sid) return {Kind::Clear, *console.session};
      return {Kind::SomeoneElse};
    case ConsoleUser::Kind::Unreadable:
      break;
  }
  return {Kind::Unclear};
}

ClearVerdict ConsoleClearWait::judge(const ConsoleReading& reading, MonoTime now) {
  switch (reading.kind) {
    case ConsoleReading::Kind::Clear:
      unclear_since.reset();
      return {ClearVerdict::Kind::Clear, reading.session};
    case ConsoleReading::Kind::SomeoneElse:
      unclear_since.reset();
      return {ClearVerdict::Kind::SomeoneElse};
    case ConsoleReading::Kind::Unclear:
      break;
  }
  // The clock starts at the first unclear reading of a run; a clear or someone-else reading resets
  // it.
  if (!unclear_since) unclear_since = now;
  // Whole seconds: 4.999 s is still waiting, 5.000 s is overdue.
  auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *unclear_since);
  return {waited < kConsoleClearLimit ? ClearVerdict::Kind::Waiting : ClearVerdict::Kind::Overdue};
}

bool RestartWindow::note_death(MonoTime now) {
  // Example: deaths at 0 s and 10 s, then one at 20 s makes three and returns false; a death at 70
  // s instead drops both earlier ones (70 and 60 s old), leaving two and returning true.
  std::erase_if(deaths, [&](MonoTime t) { return now - t >= kRestartWindow; });
  deaths.push_back(now);
  // Trimming to the limit keeps the vector bounded however often deaths come.
  if (deaths.size() > kRestartLimit) deaths.erase(deaths.begin(), deaths.end() - kRestartLimit);
  return deaths.size() < kRestartLimit;
}

bool SupervisorChannel::post(SupervisorMsg msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(msg));
  }
  cv_.notify_one();
  return true;
}

std::optional<SupervisorMsg> SupervisorChannel::receive_until(MonoTime deadline) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return !queue_.empty() || woken_; });
  // woken_ is cleared whether or not a message came, so one wake ends only one wait.
  woken_ = false;
  // A wake or timeout with an empty queue gives nothing; a wake with messages waiting still
  // returns the first.
  if (queue_.empty()) return std::nullopt;
  auto msg = std::move(queue_.front());
  queue_.pop_front();
  return msg;
}

void SupervisorChannel::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

void SupervisorChannel::close() {
  std::deque<SupervisorMsg> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The dropped messages are destroyed when the function returns, after the lock is released.
    dropped.swap(queue_);
  }
}

}  // namespace hoplark::host
