/*
 * Prepares the service's start. The data folder is found and made safe; a failure of either step
 * fails the whole start with one text. The log is then opened at logs/service.log, with a second
 * try at a name carrying the start's seconds. If both log attempts fail, the start still goes
 * ahead without a log, and the reason is given as a warning. `recovery_line` formats the restart
 * delays and the pre-shutdown wait for the log.
 */
#include "service/service_start.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace hoplark::host {

std::string short_error(const IoError& error) {
  // A present platform error code takes precedence over the error's kind.
  if (auto code = error.windows_code()) return fmt::format("os error {}", *code);
  return std::string(kind_name(error.kind()));
}

std::expected<ServiceStart, std::string> prepare_service_start(std::uint64_t start_seconds,
                                                               const ServiceStartCalls& calls) {
  constexpr const char* kUnsafe =
      "Hoplark's service could not start: its folder in ProgramData could not be made safe ({})";
  auto folder = calls.data_folder();
  if (!folder) return std::unexpected(fmt::format(kUnsafe, folder.error().to_string()));
  auto notes = calls.make_folders_safe(*folder);
  if (!notes) return std::unexpected(fmt::format(kUnsafe, notes.error().to_string()));

  ServiceStart start;
  start.data_folder = *folder;
  start.startup_lines.push_back("Hoplark 0.1.0 service starting");
  // The notes from making the folders safe follow the version line.
  start.startup_lines.insert(start.startup_lines.end(), notes->begin(), notes->end());
  auto logs = *folder / "logs";
  auto log = calls.open_log(logs / "service.log");
  if (log) {
    start.log = std::move(*log);
    return start;
  }
  auto first = short_error(log.error());
  // With `start_seconds` of 42 the fallback is named "service.42.log", so each start gets its own
  // file.
  auto fallback_name = fmt::format("service.{}.log", start_seconds);
  auto fallback = calls.open_log(logs / fallback_name);
  if (fallback) {
    auto text =
        fmt::format("the log {} could not be opened ({}): this start logs to {}", "service.log", first, fallback_name);
    start.startup_lines.push_back(text);
    start.warnings.push_back(text);
    start.log = std::move(*fallback);
  } else {
    // The start still succeeds with `log` left empty; the warning names both files and both
    // errors.
    start.warnings.push_back(fmt::format("the log {} could not be opened ({}), nor {} ({}): this start keeps no log",
                                         "service.log", first, fallback_name, short_error(fallback.error())));
  }
  return start;
}

std::array<std::string, 3> recovery_delay_texts(const std::array<std::uint32_t, 3>& delays) {
  return {std::to_string(delays[0]), std::to_string(delays[1]), std::to_string(delays[2])};
}

std::string recovery_line() {
  return fmt::format("recovery: started again after {} ms; {} ms at shutdown",
                     fmt::join(recovery_delay_texts(kRestartDelaysMs), ", "), kPreshutdownWaitMs);
}

}  // namespace hoplark::host
