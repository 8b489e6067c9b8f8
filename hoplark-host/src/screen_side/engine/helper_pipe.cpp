/*
 * Runs the helper's end of the pipe to the service. A detached reading thread cuts the incoming
 * bytes into lines, parses each one and sends it over a channel to run_helper_pipe's loop,
 * followed by LinesEnded or BadLine when the input ends. The loop starts the engine on the first
 * Start and, while the engine runs, passes it Line, Keyframe and Hold. Once started, a writing
 * thread drains the engine's out queue through the shared HelperPipeWriter and reports a failed
 * write on the same channel. Every way the loop ends goes through stop_helper_engine.
 */
#include "engine/helper_pipe.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/runtime.h"
#include "wire/lines.h"

namespace hoplark::host {

namespace {

// Each fill reads at most this many bytes.
constexpr std::size_t kReadBufferSize = 8'192;

struct LinesEnded {};
struct BadLine {
  std::string text;
};
struct WriterFailed {};
using HelperLoopMessage = std::variant<wire::ToHelper, LinesEnded, BadLine, WriterFailed>;

// Cuts the service's byte stream into lines of at most the helper line limit
// (one byte more is kept, so the parser refuses it as over the limit). Every
// byte that passed through is zeroed once used: a line may carry a password.
class LineCutter {
 public:
  // Holds a reference only, so the reader must outlive the cutter. read_helper_lines scopes the
  // cutter in an inner block so its buffer is wiped before the reader is released.
  explicit LineCutter(ByteReader& in) : in_(in) {}
  ~LineCutter() { secure_wipe(buffer_.data(), buffer_.size()); }
  LineCutter(const LineCutter&) = delete;
  LineCutter& operator=(const LineCutter&) = delete;

  // The next line without its LF, or a line over the limit; none at the end
  // of the stream, after a read error, or for a fragment the end cut off.
  std::optional<wire::WipedBytes> next() {
    wire::WipedBytes line;
    constexpr std::size_t kMost = wire::kHelperLineLimit + 1;
    // The line may grow to the limit plus one byte. For a run with no LF that is longer than that,
    // the first limit+1 bytes are returned for the parser to refuse, and the rest stays in the
    // buffer as the start of the next call's line.
    while (line.size() < kMost) {
      // The buffer is refilled only once it is used up. If a fill fails, the partial line gathered
      // so far is discarded.
      if (pos_ == len_ && !fill()) return std::nullopt;
      std::size_t take = std::min(len_ - pos_, kMost - line.size());
      auto* start = buffer_.data() + pos_;
      // The search is limited to take, so it never looks past the data read or past what the line
      // may still hold.
      auto* lf = static_cast<std::uint8_t*>(std::memchr(start, '\n', take));
      std::size_t n = lf != nullptr ? static_cast<std::size_t>(lf - start) : take;
      line.append(std::string_view(reinterpret_cast<const char*>(start), n));
      // The LF is consumed and wiped along with the line, but it is not appended.
      std::size_t used = lf != nullptr ? n + 1 : n;
      secure_wipe(start, used);
      pos_ += used;
      if (lf != nullptr) return line;
    }
    return line;
  }

 private:
  // An interrupted read is retried. Any other error, or a zero-byte read at the end of the stream,
  // reports no data.
  bool fill() {
    for (;;) {
      auto n = in_.read(buffer_);
      if (!n && n.error().kind() == IoErrorKind::Interrupted) continue;
      if (!n || *n == 0) return false;
      pos_ = 0;
      len_ = std::min(*n, buffer_.size());
      return true;
    }
  }

  ByteReader& in_;
  std::array<std::uint8_t, kReadBufferSize> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// last starts as LinesEnded, so both the end of the stream and a refused send end with that
// message, while a parse failure replaces it with BadLine. The result of the final send is
// ignored.
void read_helper_lines(std::unique_ptr<ByteReader> reader, Sender<HelperLoopMessage> tx) {
  set_thread_name("hoplark-helper-read");
  HelperLoopMessage last = LinesEnded{};
  {
    LineCutter lines(*reader);
    while (auto line = lines.next()) {
      auto msg = wire::ToHelper::parse_line(line->view());
      // The raw bytes are cleared as soon as they are parsed, before the message is sent on.
      line->clear();
      if (!msg) {
        last = BadLine{msg.error().to_string()};
        break;
      }
      if (!tx.send(std::move(*msg))) break;
    }
  }
  tx.send(std::move(last));
  reader.reset();
}

// Runs until recv_blocking yields nothing. Frame and Video items are written as their raw bytes,
// Fatal is encoded as a FromHelper message, and any other item writes nothing. On the first failed
// write it sends WriterFailed and stops draining.
void write_helper_frames(OutReceiver rx, std::shared_ptr<HelperPipeWriter> writer, Sender<HelperLoopMessage> tx) {
  set_thread_name("hoplark-helper-write");
  while (auto item = rx.recv_blocking()) {
    auto written = std::visit(
        [&writer](auto& it) -> IoResult<void> {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, OutItem::Frame> || std::is_same_v<T, OutItem::Video>) {
            return writer->write_all(it.bytes);
          } else if constexpr (std::is_same_v<T, OutItem::Fatal>) {
            return writer->write(wire::FromHelper{wire::FromHelper::Fatal{it.text}});
          } else {
            return {};
          }
        },
        item->value);
    if (!written) {
      tx.send(WriterFailed{});
      return;
    }
  }
}

// Starts the engine and the thread that drains its queue; the failure's text
// when either would not start.
std::optional<std::string> start_engine(HelperLoopState& state, const wire::ToHelper::Start& start,
                                        const Sender<HelperLoopMessage>& tx) {
  // The loop keeps one handle to the queue so stop_helper_engine can close it, and the engine gets
  // the other.
  auto [queue, rx] = OutQueue::make();
  state.queue = queue;
  // If the engine fails to start, no writing thread is made and engine_running stays false, so
  // later lines are dropped.
  auto started = state.engine->start(VideoSettings{start.width, start.fps, start.bitrate}, std::move(queue));
  if (!started) return fmt::format("the engine did not start: {}", started.error().to_string());
  try {
    // The thread gets a share of the writer and its own sender, so it can report WriterFailed to
    // the loop.
    state.writing_thread.emplace(write_helper_frames, std::move(rx), state.writer, tx);
  } catch (const std::system_error& e) {
    return fmt::format("the writing thread would not start: {}", e.what());
  }
  state.engine_running = true;
  return std::nullopt;
}

}  // namespace

// The lock is held across both the write and the flush, so frames from the log sink, the desktop
// notifier and the writing thread never interleave. failed_ sticks, so every later call fails with
// BrokenPipe without touching out_.
IoResult<void> HelperPipeWriter::write_all(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  if (failed_) {
    return std::unexpected(IoError::with_message(IoErrorKind::BrokenPipe, std::string(kEarlierWriteToServiceFailed)));
  }
  auto written = host::write_all(*out_, bytes);
  if (written) written = out_->flush();
  if (!written) failed_ = true;
  return written;
}

LogSink make_pipe_log_sink(std::shared_ptr<HelperPipeWriter> writer) {
  return LogSink::forwarding([writer = std::move(writer)](std::string_view text) {
    (void)writer->write(wire::FromHelper{wire::FromHelper::Log{std::string(text)}});
  });
}

DesktopObserver make_desktop_notifier(std::shared_ptr<HelperPipeWriter> writer, LogSink log) {
  return [writer = std::move(writer), log = std::move(log)](const std::string& name) {
    (void)writer->write(wire::FromHelper{wire::FromHelper::Desktop{name}});
    log(fmt::format("input desktop: {}", name));
  };
}

std::string_view HelperStopReason::text() const {
  switch (kind) {
    case Kind::Stop:
      return "asked to stop";
    case Kind::LinesEnded:
      return "the service's lines ended";
    case Kind::WriterFailed:
      return "the service went away";
    case Kind::BadLine:
      return "a bad line";
  }
  // Reached only for a value outside the enum.
  return "asked to stop";
}

// After stop(), it waits up to kHelperLetGoWait for the status count to reach zero, and a gone
// sender counts as letting go. Either way it goes on: closing the queue lets the writing thread's
// recv_blocking end, which is why the close comes before the join. Gone is written after the join
// so it follows every frame, and it is skipped after WriterFailed because the writer's failure has
// stuck.
HelperStopReason stop_helper_engine(HelperLoopState& state, HelperStopReason reason) {
  state.log(fmt::format("helper: {}, stopping the engine", reason.text()));
  state.engine_running = false;
  state.engine->stop();
  auto begun = std::chrono::steady_clock::now();
  auto status = state.engine->status();
  auto zero = status.wait_for_blocking_until([](std::size_t n) { return n == 0; }, begun + kHelperLetGoWait);
  if (zero || status.sender_gone()) {
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    state.log(fmt::format("helper: the engine let go after {} ms", took.count()));
  } else {
    state.log(fmt::format("helper: the engine did not let go within {} ms",
                          std::chrono::duration_cast<std::chrono::milliseconds>(kHelperLetGoWait).count()));
  }
  if (auto queue = std::exchange(state.queue, std::nullopt)) queue->close();
  if (auto thread = std::exchange(state.writing_thread, std::nullopt)) thread->join();
  if (reason.kind != HelperStopReason::Kind::WriterFailed) {
    (void)state.writer->write(wire::FromHelper{wire::FromHelper::Gone{}});
  }
  return reason;
}

HelperStopReason run_helper_pipe(std::unique_ptr<ByteReader> reader, std::shared_ptr<HelperPipeWriter> writer,
                                 std::unique_ptr<Engine> engine, LogSink log) {
  HelperLoopState state;
  state.engine = std::move(engine);
  state.writer = std::move(writer);
  state.log = std::move(log);
  using Kind = HelperStopReason::Kind;

  // The loop keeps its own sender, and copies go to the reading thread and later to the writing
  // thread.
  auto [tx, rx] = make_channel<HelperLoopMessage>();
  try {
    // Left to itself at the end: it may sit in a read that only the
    // process's exit ends, so it owns everything it touches.
    std::thread(read_helper_lines, std::move(reader), tx).detach();
  } catch (const std::system_error& e) {
    state.log(fmt::format("helper: the reading thread would not start: {}", e.what()));
    return stop_helper_engine(state, {Kind::LinesEnded, {}});
  }

  for (;;) {
    auto next = rx.recv_blocking();
    // A closed channel is treated the same as the end of the service's lines.
    if (!next) return stop_helper_engine(state, {Kind::LinesEnded, {}});
    if (std::holds_alternative<LinesEnded>(*next)) return stop_helper_engine(state, {Kind::LinesEnded, {}});
    if (std::holds_alternative<WriterFailed>(*next)) return stop_helper_engine(state, {Kind::WriterFailed, {}});
    if (auto* bad = std::get_if<BadLine>(&*next)) {
      state.log(fmt::format("helper: a bad line: {}", bad->text));
      return stop_helper_engine(state, {Kind::BadLine, std::move(bad->text)});
    }
    auto& msg = std::get<wire::ToHelper>(*next).value;
    if (std::holds_alternative<wire::ToHelper::Stop>(msg)) return stop_helper_engine(state, {Kind::Stop, {}});

    if (auto* start = std::get_if<wire::ToHelper::Start>(&msg)) {
      // A second Start is ignored whether or not the first one managed to start the engine.
      if (state.started) {
        state.log("helper: a second start, ignored");
        continue;
      }
      state.started = true;
      // The dropped lines were only counted as they came, and they are reported once, here.
      if (state.lines_before_start == 1) {
        state.log("helper: 1 line before the start, dropped");
      } else if (state.lines_before_start > 1) {
        state.log(fmt::format("helper: {} lines before the start, dropped", state.lines_before_start));
      }
      state.log(fmt::format("helper: starting the engine, width {}, {} fps, {} bit/s", start->width, start->fps,
                            start->bitrate));
      // On a failed start the service is told the engine text and the loop keeps running without
      // an engine. Only a failure to write that text ends the loop.
      if (auto failure = start_engine(state, *start, tx)) {
        state.log(fmt::format("helper: {}", *failure));
        if (!state.writer->write(wire::FromHelper{wire::FromHelper::Fatal{std::string(kEngineText)}})) {
          return stop_helper_engine(state, {Kind::WriterFailed, {}});
        }
      }
      continue;
    }

    if (!state.engine_running) {
      // Lines are counted only before a start, and the count saturates at UINT32_MAX. After a
      // failed start, lines are dropped without being counted.
      if (!state.started && state.lines_before_start < UINT32_MAX) ++state.lines_before_start;
      continue;
    }
    // Any other message kind is ignored.
    if (auto* line = std::get_if<wire::ToHelper::Line>(&msg)) {
      state.engine->handle(std::move(line->msg));
    } else if (std::holds_alternative<wire::ToHelper::Keyframe>(msg)) {
      state.engine->key_frame();
    } else if (auto* hold = std::get_if<wire::ToHelper::Hold>(&msg)) {
      state.engine->hold(hold->on);
    }
  }
}

}  // namespace hoplark::host
