// The process's log: one shared, thread-safe sink that writes one text as one
// line. Behind it stands a file (with rotation at its size limit), the
// helper's forwarding to the service, or nothing at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace hoplark {

// Every process rotates its log at 5 MiB.
constexpr std::uint64_t kLogLimit = 5'242'880;

class LogSink {
 public:
  // A sink that drops every text.
  LogSink();
  static LogSink dropping() { return LogSink(); }
  // Hands each text to `forward` (the helper sends it to the service).
  static LogSink forwarding(std::function<void(std::string_view)> forward);

  // Writes one line; never fails outwardly.
  void operator()(std::string_view text) const;

  // For a holder that owns the sink outright: writes the line, then closes
  // the file (when no other copy holds it).
  void write_and_close(std::string_view text) &&;

  struct Impl {
    virtual ~Impl() = default;
    virtual void write(std::string_view text) = 0;
    virtual void close() {}
  };
  explicit LogSink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens (creating folders and the file as needed) the log at `path`.
IoResult<LogSink> open_log_sink(const std::filesystem::path& path, std::uint64_t limit,
                                std::shared_ptr<const Clock> clock = system_clock());

// "2024-03-09T07:05:03.042Z": UTC, proleptic Gregorian, milliseconds truncated;
// a time before 1970 reads as 1970-01-01T00:00:00.000Z.
std::string log_time_stamp(WallTime since_1970);

// The stamp, a space, the text with every CR and LF made a space, and a LF.
std::string log_line(WallTime since_1970, std::string_view text);

// service.log -> service.old.log; log -> log.old; .profile -> .profile.old.
std::string rotated_log_name(std::string_view name);

// Texts gathered on one thread during start-up, handed to the sink later.
class StartupLog {
 public:
  void push(std::string_view text) { lines_.emplace_back(text); }
  const std::vector<std::string>& lines() const { return lines_; }
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace hoplark
