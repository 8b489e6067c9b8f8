/*
 * Both openers build the same system-backed sink over the Windows calls and hand it the WMI
 * session connector as a function; only the flag differs, and it decides whether the sink follows
 * the input desktop and locks under the signed-in user's token.
 */
#include "input/win/open_input_sink.h"

#include "input/system_sink.h"
#include "input/win/win_sink_system.h"
#include "input/win/wmi_session.h"

namespace hoplark::host {

namespace {

std::unique_ptr<InputSink> open_sink(LogSink log, bool follows) {
  return std::make_unique<SystemInputSink>(std::make_unique<win::WinSinkSystem>(follows), std::move(log), follows,
                                           win::connect_wmi_session);
}

}  // namespace

Result<std::unique_ptr<InputSink>> open_input_sink(LogSink log) {
  return open_sink(std::move(log), false);
}

Result<std::unique_ptr<InputSink>> open_input_sink_following_input_desktop(LogSink log) {
  return open_sink(std::move(log), true);
}

}  // namespace hoplark::host
