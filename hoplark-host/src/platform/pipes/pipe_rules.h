// The rules of the program's local pipes that do not depend on the system:
// the helper pipe's private names, how a time limit becomes a wait, which
// read failures are the stream's end, and the texts of the pipe's failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace hoplark::host {

inline constexpr std::string_view kHelperPipePrefix = "\\\\.\\pipe\\Hoplark.Helper.";
inline constexpr std::size_t kHelperPipeNameSize = 56;

// The prefix, then each byte as two lower-case hex digits in order.
std::string helper_pipe_name(std::span<const std::uint8_t, 16> random);
// Exactly the prefix (case counts) and 32 lower-case hex digits.
bool is_helper_pipe_name(std::string_view text);

// The longest wait a pipe operation makes: never an infinite one.
inline constexpr std::uint32_t kLongestPipeWaitMs = 0xFFFFFFFE;
// A limit in whole milliseconds as the caller gave it (for texts).
std::uint64_t limit_ms(std::chrono::nanoseconds limit);
// The same as a wait, capped at kLongestPipeWaitMs.
std::uint32_t pipe_wait_ms(std::chrono::nanoseconds limit);

inline constexpr std::string_view kTookNothing = "the other end took nothing";
inline constexpr std::string_view kEarlierWriteFailed = "an earlier write to the pipe failed";
inline constexpr std::string_view kPipeClosed = "the pipe was closed";
inline constexpr std::string_view kPipeTookNothing = "the pipe took nothing";
inline constexpr std::string_view kPipeWaitFailed = "the wait for its pipe failed";

std::string exited_before_pipe_text(std::uint32_t exit_code);
std::string pipe_not_opened_text(std::chrono::nanoseconds limit);

// A read failure that is the end of the stream rather than an error: a broken
// pipe, the other end gone, a cancelled read, or any failure once the pipe
// was disconnected.
bool read_failure_ends_stream(const IoError& error, bool closed);

// What a read whose wait ran out gives once its cancel has completed. The
// read may have completed between the time-out and the cancel: its bytes are
// then the answer, so none of the stream is lost; only a read that the
// cancel stopped is a time-out.
struct SettledRead {
  bool completed = false;   // the overlapped result succeeded
  std::size_t bytes = 0;    // what it read when it did
  std::uint32_t error = 0;  // the system's error when it did not
};
IoResult<std::size_t> settle_timed_out_read(const SettledRead& settled);

// The Windows codes the rules above know.
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint32_t kErrorPipeNotConnected = 233;
inline constexpr std::uint32_t kErrorOperationAborted = 995;

}  // namespace hoplark::host
