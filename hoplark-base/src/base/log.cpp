/*
 * Formats and writes the process log. log_time_stamp turns a time since 1970 into a UTC stamp, and
 * log_line builds one stamped line from it. LogFile holds an append handle and the file's known
 * size, and moves the file to its rotated name when a line would push it past its limit. FileSink
 * puts a LogFile behind a mutex together with a clock, while ForwardSink hands each text to a
 * function. LogSink shares one of these sinks, and open_log_sink creates the folders and opens the
 * file before wrapping it.
 */
#include "base/log.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/files.h"

namespace hoplark {

std::string log_time_stamp(WallTime since_1970) {
  using namespace std::chrono;
  // Negative times clamp to the epoch, so every division below works on non-negative values and
  // truncation equals flooring.
  if (since_1970.count() < 0) since_1970 = WallTime(0);
  auto secs = duration_cast<seconds>(since_1970).count();
  // The tick count's remainder below 10^9, divided by 10^6, gives the millisecond digits,
  // truncated rather than rounded.
  auto millis = (since_1970.count() % 1'000'000'000) / 1'000'000;
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // Civil date from days since 1970 (eras of 400 years from 1 March of year 0).
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // The cycle starts in March, so months 1 and 2 count toward the next year; for day 0: z=719468,
  // era=4, doe=135080, yoe=369, doy=306, mp=10, d=1, m=1, and y goes from 1969 to 1970.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, sod / 3600, sod % 3600 / 60, sod % 60,
                     millis);
}

std::string log_line(WallTime since_1970, std::string_view text) {
  std::string line = log_time_stamp(since_1970);
  // The two extra bytes are the separating space and the closing LF.
  line.reserve(line.size() + text.size() + 2);
  line.push_back(' ');
  // Replacing CR and LF keeps each text on one line, so every line in the file starts with a
  // stamp.
  for (char c : text) line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  line.push_back('\n');
  return line;
}

std::string rotated_log_name(std::string_view name) {
  // The last dot splits the name, so "a.b.log" becomes "a.b.old.log"; a dot at position 0 is taken
  // as part of the name, not an extension.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}.old", name);
  return fmt::format("{}.old.{}", name.substr(0, dot), name.substr(dot + 1));
}

namespace {

// One open log behind the sink's mutex.
class LogFile {
 public:
  LogFile(std::filesystem::path path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {}

  IoResult<void> reopen() {
    // A failed open leaves file_ empty, so the next write tries to open the file again.
    file_.reset();
    auto f = AppendFile::open(path_);
    if (!f) return std::unexpected(f.error());
    auto len = f->length();
    if (!len) return std::unexpected(len.error());
    // The file is opened for appending, so its current length is where new bytes go and where the
    // rotation count starts.
    size_ = *len;
    file_.emplace(std::move(*f));
    return {};
  }

  IoResult<void> write(std::string_view line) {
    if (!file_) {
      if (auto r = reopen(); !r) return r;
    }
    // The size_ > 0 test lets a line longer than the limit go into an empty file instead of
    // rotating on every write. With limit 100, size 90 and a 20-byte line, 110 > 100, so the file
    // rotates first.
    if (size_ > 0 && size_ + line.size() > limit_) {
      file_.reset();
      auto rotated = path_.parent_path() / path_from_utf8(rotated_log_name(file_name_text(path_)));
      (void)rename_replacing(path_, rotated);  // a failed rename keeps the file where it is
      // When the rename failed, this reopens the same file and the line is appended past the
      // limit; the next write tries the rotation again.
      if (auto r = reopen(); !r) return r;
    }
    if (auto r = file_->write_all(line); !r) return r;
    // size_ grows only after a complete write, so a failed write leaves the old count.
    size_ += line.size();
    return {};
  }

  void close() { file_.reset(); }

 private:
  std::optional<AppendFile> file_;
  std::filesystem::path path_;
  std::uint64_t limit_;
  std::uint64_t size_ = 0;
};

class FileSink final : public LogSink::Impl {
 public:
  FileSink(LogFile file, std::shared_ptr<const Clock> clock) : file_(std::move(file)), clock_(std::move(clock)) {}
  void write(std::string_view text) override {
    // The stamp is taken before the lock, so lines from two threads can land in the file in a
    // different order than their stamps.
    auto line = log_line(clock_->wall_now(), text);
    std::lock_guard lock(mu_);
    (void)file_.write(line);  // a lost line is never reported
  }
  void close() override {
    std::lock_guard lock(mu_);
    file_.close();
  }

 private:
  std::mutex mu_;
  LogFile file_;
  std::shared_ptr<const Clock> clock_;
};

class ForwardSink final : public LogSink::Impl {
 public:
  explicit ForwardSink(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void write(std::string_view text) override {
    if (fn_) fn_(text);
  }

 private:
  std::function<void(std::string_view)> fn_;
};

}  // namespace

LogSink::LogSink() = default;

LogSink LogSink::forwarding(std::function<void(std::string_view)> forward) {
  return LogSink(std::make_shared<ForwardSink>(std::move(forward)));
}

void LogSink::operator()(std::string_view text) const {
  if (impl_) impl_->write(text);
}

void LogSink::write_and_close(std::string_view text) && {
  if (!impl_) return;
  impl_->write(text);
  // The file closes only when this is the last holder; other copies keep writing to it, and this
  // object holds nothing afterwards.
  if (impl_.use_count() == 1) impl_->close();
  impl_.reset();
}

IoResult<LogSink> open_log_sink(const std::filesystem::path& path, std::uint64_t limit,
                                std::shared_ptr<const Clock> clock) {
  auto parent = path.parent_path();
  // A bare file name has an empty parent and needs no folders.
  if (!parent.empty()) {
    if (auto r = create_folders(parent); !r) return std::unexpected(r.error());
  }
  LogFile file(path, limit);
  // Opening now makes a missing or unwritable path fail here rather than silently on the first
  // line.
  if (auto r = file.reopen(); !r) return std::unexpected(r.error());
  return LogSink(std::make_shared<FileSink>(std::move(file), std::move(clock)));
}

}  // namespace hoplark
