// The service's one view of the physical console: which session owns it, who
// is signed in there and how many logons were noticed. Session notices and a
// polling thread move it; process engines follow it to keep their helper in
// the console session and to hold frames around sign-in.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "base/watch.h"
#include "logon/sessions.h"

namespace hoplark::host {

// A fresh reading of the console; never fails (what cannot be read is
// Unreadable).
using ConsoleQuery = std::function<ConsoleSession()>;

// The service's query: the console's user as the system tells it. Windows
// only (there is no console session to read elsewhere).
struct ConsoleUserQuery {
  ConsoleSession operator()() const;
};

// How often the polling thread looks, and how often it re-reads the console.
inline constexpr std::chrono::milliseconds kConsolePollTick{100};
inline constexpr std::chrono::seconds kConsoleReadInterval{2};
// For this long after a logon the console is re-read on every tick.
inline constexpr std::chrono::seconds kConsoleLogonWindow{2};

// "console: session {}, {}" or "console: no session".
std::string describe_console(const ConsoleSession& console);

class ConsoleWatch {
 public:
  // Reads the console once and publishes that reading (logons 0), logging
  // its description; `now` is the instant of that first reading. Starts no
  // thread (start_console_watch does).
  ConsoleWatch(ConsoleQuery query, LogSink log, MonoTime now);

  // A receiver that counts the current value as seen: its first wait ends
  // at the next published change.
  WatchReceiver<ConsoleSession> subscribe() const;
  // A fresh query with the published logon count; publishes nothing.
  ConsoleSession current();
  // The published value.
  ConsoleSession published() const;

  // A logon notice: the logon count rises (a change every receiver sees even
  // when the reading stays the same), then the console is re-read.
  void note_logon(MonoTime now);
  // Re-reads the console and publishes the reading when session or user
  // differ from the published value.
  void refresh(MonoTime now);
  // Whether the polling thread should re-read now.
  bool poll_due(MonoTime now);

 private:
  ConsoleQuery query_;
  LogSink log_;
  WatchSender<ConsoleSession> published_;
  // Held by current() while it queries, and by a publication.
  std::mutex value_mu_;
  // Serialises refresh, note_logon and poll_due.
  std::mutex mu_;
  std::optional<MonoTime> last_logon_;
  MonoTime last_read_;
};

// Makes the watch and starts its polling thread "hoplark-console", which
// holds it only weakly and ends within a tick after the watch is released.
std::shared_ptr<ConsoleWatch> start_console_watch(LogSink log, ConsoleQuery query);
// The service's form, with ConsoleUserQuery (Windows only).
std::shared_ptr<ConsoleWatch> start_console_watch(LogSink log);

}  // namespace hoplark::host
