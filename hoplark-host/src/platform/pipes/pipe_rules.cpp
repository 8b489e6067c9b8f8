/*
 * Builds and checks the helper pipe's names, turns a nanosecond limit into milliseconds for texts
 * and into capped waits, and sorts read failures into the stream's end or an error. Nothing here
 * touches the system beyond formatting.
 */
#include "pipes/pipe_rules.h"

#include <fmt/format.h>

namespace hoplark::host {

std::string helper_pipe_name(std::span<const std::uint8_t, 16> random) {
  std::string name(kHelperPipePrefix);
  // Sixteen bytes give 32 hex digits; with the 24-character prefix that makes the 56 of
  // kHelperPipeNameSize.
  for (auto b : random) name += fmt::format("{:02x}", b);
  return name;
}

bool is_helper_pipe_name(std::string_view text) {
  // The size check leaves exactly 32 characters for the loop below; upper-case hex digits are
  // refused.
  if (text.size() != kHelperPipeNameSize || !text.starts_with(kHelperPipePrefix)) return false;
  for (char c : text.substr(kHelperPipePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint64_t limit_ms(std::chrono::nanoseconds limit) {
  // Zero and negative limits both give 0 ms; positive ones truncate, so 1.9 ms gives 1.
  if (limit.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

std::uint32_t pipe_wait_ms(std::chrono::nanoseconds limit) {
  auto ms = limit_ms(limit);
  // The cap stays one below 0xFFFFFFFF, which Windows treats as an infinite wait, so even
  // nanoseconds::max ends; a limit of 0 gives a 0 ms wait that only polls.
  return ms >= kLongestPipeWaitMs ? kLongestPipeWaitMs : static_cast<std::uint32_t>(ms);
}

std::string exited_before_pipe_text(std::uint32_t exit_code) {
  return fmt::format("it exited ({}) before it opened its pipe", exit_code);
}

std::string pipe_not_opened_text(std::chrono::nanoseconds limit) {
  return fmt::format("it did not open its pipe within {} ms", limit_ms(limit));
}

bool read_failure_ends_stream(const IoError& error, bool closed) {
  // Once the pipe is closed, any failure counts as the end, so a disconnect never reaches a reader
  // as an error.
  if (closed || error.kind() == IoErrorKind::BrokenPipe) return true;
  auto code = error.windows_code();
  return code && (*code == kErrorBrokenPipe || *code == kErrorNoData || *code == kErrorPipeNotConnected ||
                  *code == kErrorOperationAborted);
}

IoResult<std::size_t> settle_timed_out_read(const SettledRead& settled) {
  // A read that completed despite the cancel keeps its bytes; only an aborted one becomes
  // TimedOut, and any other code passes through as it is.
  if (settled.completed) return settled.bytes;
  if (settled.error == kErrorOperationAborted) {
    return std::unexpected(IoError::with_message(IoErrorKind::TimedOut, std::string(kTookNothing)));
  }
  return std::unexpected(IoError::from_windows(settled.error));
}

}  // namespace hoplark::host
