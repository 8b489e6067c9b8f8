/*
 * Supplies the console watch's default query, which reads the console session through
 * win::console_user_sid.
 */
#include "process_engine/console_watch.h"
#include "logon/win/desktop.h"

namespace hoplark::host {

ConsoleSession ConsoleUserQuery::operator()() const {
  return win::console_user_sid();
}

std::shared_ptr<ConsoleWatch> start_console_watch(LogSink log) {
  return start_console_watch(std::move(log), ConsoleUserQuery{});
}

}  // namespace hoplark::host
