/*
 * Builds the helper launcher's error texts, each embedding the reason or pid it is given, and
 * converts the stop limit to milliseconds. That conversion defers to the pipe rules' wait
 * conversion, so a stop limit becomes milliseconds exactly as a pipe wait does.
 */
#include "process_engine/helper_process.h"

#include <fmt/format.h>

#include "pipes/pipe_rules.h"

namespace hoplark::host {

std::uint32_t helper_stop_ms(std::chrono::nanoseconds limit) {
  return pipe_wait_ms(limit);
}

std::string own_path_unreadable_text(const std::string& reason) {
  return fmt::format("the service's own path could not be read ({})", reason);
}
std::string pipe_not_made_text(const std::string& reason) {
  return fmt::format("its pipe could not be made ({})", reason);
}
std::string pipe_end_unreadable_text(const std::string& reason) {
  return fmt::format("its pipe's other end could not be read ({})", reason);
}
std::string pipe_opened_by_other_text(std::uint32_t pid) {
  return fmt::format("its pipe was opened by another process (pid {}): refused", pid);
}
std::string no_read_event_text(const std::string& reason) {
  return fmt::format("no event to read its pipe ({})", reason);
}
std::string no_write_event_text(const std::string& reason) {
  return fmt::format("no event to write its pipe ({})", reason);
}

}  // namespace hoplark::host
