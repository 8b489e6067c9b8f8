// The helper process's end of the helper pipe: a main loop that turns the
// service's lines into engine calls, a reading thread ("hoplark-helper-read")
// that cuts and parses those lines, a writing thread ("hoplark-helper-write")
// that drains the engine's queue into the pipe, and the one locked writer
// every frame to the service goes through (pictures, the helper's log lines
// and its desktop reports alike).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "engine/engine.h"
#include "logon/sessions.h"
#include "outbound/outbound.h"
#include "pipes/byte_stream.h"
#include "wire/helper.h"

namespace hoplark::host {

// Frames from several threads never interleave: each goes out whole under the
// lock. After one failed write every later one fails at once, so a frame cut
// in the middle is never followed by more bytes.
class HelperPipeWriter {
 public:
  explicit HelperPipeWriter(std::unique_ptr<ByteWriter> out) : out_(std::move(out)) {}
  static std::shared_ptr<HelperPipeWriter> make(std::unique_ptr<ByteWriter> out) {
    return std::make_shared<HelperPipeWriter>(std::move(out));
  }

  IoResult<void> write_all(std::span<const std::uint8_t> bytes);
  IoResult<void> write(const wire::FromHelper& message) { return write_all(message.encode()); }

 private:
  std::mutex mu_;
  std::unique_ptr<ByteWriter> out_;
  bool failed_ = false;
};

inline constexpr std::string_view kEarlierWriteToServiceFailed = "an earlier write to the service failed";

// The helper's log: each text goes to the service as a log message; a line
// that cannot be written is dropped.
LogSink make_pipe_log_sink(std::shared_ptr<HelperPipeWriter> writer);
// Tells the service each new input desktop, then logs it.
DesktopObserver make_desktop_notifier(std::shared_ptr<HelperPipeWriter> writer, LogSink log);

// Why the helper's loop ended.
struct HelperStopReason {
  enum class Kind : std::uint8_t { Stop, LinesEnded, WriterFailed, BadLine };
  Kind kind = Kind::Stop;
  std::string bad_line;  // the parser's text, for BadLine

  std::string_view text() const;
  friend bool operator==(const HelperStopReason&, const HelperStopReason&) = default;
};

// What the loop holds while it runs.
struct HelperLoopState {
  bool started = false;
  bool engine_running = false;
  std::uint32_t lines_before_start = 0;
  std::unique_ptr<Engine> engine;
  std::shared_ptr<HelperPipeWriter> writer;
  LogSink log;
  std::optional<OutQueue> queue;
  std::optional<std::thread> writing_thread;
};

// How long the end waits for the engine to let go of the screen.
inline constexpr std::chrono::seconds kHelperLetGoWait{2};

// Runs until a stop line, the end of the service's lines, a bad line or a
// failed write; the engine is stopped and waited for before it returns.
HelperStopReason run_helper_pipe(std::unique_ptr<ByteReader> reader, std::shared_ptr<HelperPipeWriter> writer,
                                 std::unique_ptr<Engine> engine, LogSink log);

// The orderly end: stop the engine and wait for it, close and drain its
// queue, join the writing thread, and say "gone" unless the pipe failed.
HelperStopReason stop_helper_engine(HelperLoopState& state, HelperStopReason reason);

}  // namespace hoplark::host
