/*
 * Keeps one published ConsoleSession in a watch channel, moved by session notices (note_logon,
 * refresh) and by a detached polling thread that re-reads whenever poll_due says so. mu_ orders
 * refresh, note_logon and poll_due against each other; value_mu_ covers the query in current() and
 * every publication. The logon count is kept by the watch alone: each reading's count is replaced,
 * and refresh leaves it untouched.
 */
#include "process_engine/console_watch.h"

#include <thread>

#include <fmt/format.h>

#include "base/runtime.h"
#include "files/folders.h"

namespace hoplark::host {

std::string describe_console(const ConsoleSession& console) {
  if (!console.session) return "console: no session";
  std::string user;
  switch (console.user.kind) {
    case ConsoleUser::Kind::Nobody:
      user = "nobody signed in";
      break;
    case ConsoleUser::Kind::Sid:
      user = short_user_sid(console.user.sid);
      break;
    case ConsoleUser::Kind::Unreadable:
      user = "unknown";
      break;
  }
  return fmt::format("console: session {}, {}", *console.session, user);
}

namespace {
ConsoleSession first_reading(const ConsoleQuery& query) {
  auto first = query();
  // Whatever count the query returns, counting starts at 0.
  first.logons = 0;
  return first;
}
}  // namespace

ConsoleWatch::ConsoleWatch(ConsoleQuery query, LogSink log, MonoTime now)
    : query_(std::move(query)),
      log_(std::move(log)),
      published_(make_watch<ConsoleSession>(first_reading(query_)).first),
      last_read_(now) {
  log_(describe_console(published_.get()));
}

WatchReceiver<ConsoleSession> ConsoleWatch::subscribe() const {
  return published_.subscribe();
}

ConsoleSession ConsoleWatch::published() const {
  return published_.get();
}

ConsoleSession ConsoleWatch::current() {
  std::lock_guard value_lock(value_mu_);
  auto fresh = query_();
  // The published count is carried over, so the result compares with published values.
  fresh.logons = published_.get().logons;
  return fresh;
}

void ConsoleWatch::note_logon(MonoTime now) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    last_logon_ = now;
    // mu_ before value_mu_, the same order as refresh, so the two cannot deadlock.
    std::lock_guard value_lock(value_mu_);
    published_.send_if_modified([&](ConsoleSession& value) {
      count = ++value.logons;
      return true;
    });
  }
  log_(fmt::format("console: a logon, {} so far", count));
  // Called after the scope ends because refresh takes mu_ again and the mutex is not recursive.
  refresh(now);
}

void ConsoleWatch::refresh(MonoTime now) {
  std::lock_guard lock(mu_);
  auto reading = query_();
  last_read_ = now;
  bool changed = false;
  {
    std::lock_guard value_lock(value_mu_);
    changed = published_.send_if_modified([&](ConsoleSession& value) {
      if (value == reading) return false;
      // Only user and session are copied, so the published logon count survives a re-read.
      value.user = reading.user;
      value.session = reading.session;
      return true;
    });
  }
  // Logged under the watch's lock so two sources log in the order they
  // published.
  if (changed) log_(describe_console(reading));
}

bool ConsoleWatch::poll_due(MonoTime now) {
  std::lock_guard lock(mu_);
  auto since_read = now - last_read_;
  bool logon_recent = last_logon_ && now - *last_logon_ < kConsoleLogonWindow;
  // Example: 500 ms after a logon with the last read 100 ms ago, a read is due; 3 s after a logon
  // with the last read 1 s ago, it is not due until 2 s have passed since that read.
  return since_read >= kConsoleReadInterval || (logon_recent && since_read >= kConsolePollTick);
}

namespace {
void poll_console(std::weak_ptr<ConsoleWatch> weak) {
  set_thread_name("hoplark-console");
  for (;;) {
    std::this_thread::sleep_for(kConsolePollTick);
    auto watch = weak.lock();
    // The thread ends once no strong owner holds the watch.
    if (!watch) return;
    auto now = std::chrono::steady_clock::now();
    if (watch->poll_due(now)) watch->refresh(now);
  }
}
}  // namespace

std::shared_ptr<ConsoleWatch> start_console_watch(LogSink log, ConsoleQuery query) {
  auto watch = std::make_shared<ConsoleWatch>(std::move(query), log, std::chrono::steady_clock::now());
  try {
    std::thread(poll_console, std::weak_ptr<ConsoleWatch>(watch)).detach();
  } catch (const std::system_error& e) {
    // A thread that cannot start is logged, not thrown; the watch is still returned.
    log(fmt::format("console: the reading thread would not start ({}): only session notices move the watch", e.what()));
  }
  return watch;
}

}  // namespace hoplark::host
