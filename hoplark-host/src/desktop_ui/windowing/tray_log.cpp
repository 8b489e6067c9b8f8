/*
 * Opens the tray's log file; if the folder or file is missing, it returns a dropping sink, so the
 * caller always gets a sink.
 */
#include "windowing/tray_log.h"

#include "files/folders.h"

namespace hoplark::host {

LogSink open_tray_log() {
  auto folder = local_app_data_dir();
  if (!folder) return LogSink::dropping();
  auto sink = open_log_sink(*folder / "tray.log", kLogLimit);
  if (!sink) return LogSink::dropping();
  return std::move(*sink);
}

}  // namespace hoplark::host
