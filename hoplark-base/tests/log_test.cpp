/*
 * Tests log lines and the file sink. Lines carry a UTC millisecond stamp and are kept to one line
 * of text. The tests also cover rotated file names and the sink from open_log_sink: it creates
 * parent folders, appends across reopenings, and rotates to the ".old" name when a line would pass
 * the limit. They also check that concurrent writers never interleave lines. A ManualClock at 0
 * stamps every line with the epoch, so files can be compared byte for byte. LogSink's dropping and
 * forwarding forms and StartupLog are checked last.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base_testing/files.h"
#include "base_testing/temp_dir.h"

namespace hoplark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base_testing::read_file;
using base_testing::TempDir;
using base_testing::write_file;

// Every line is 24 bytes of stamp and space plus the text and a LF.
constexpr std::size_t kStampAndSpace = 25;

// The 999 microseconds are cut off, giving .042 and not .043. A time before the epoch is stamped
// as the epoch, and the leap day and year 2199 exercise the date math.
TEST(LogLineTest, StampFormat) {
  // 2024-03-09T07:05:03.042Z
  WallTime t = std::chrono::seconds(1709967903) + std::chrono::milliseconds(42) + std::chrono::microseconds(999);
  EXPECT_EQ(log_time_stamp(t), "2024-03-09T07:05:03.042Z");
  EXPECT_EQ(log_time_stamp(WallTime(-5'000'000'000)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(log_time_stamp(std::chrono::seconds(951782400)), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(log_time_stamp(std::chrono::seconds(7258118399)), "2199-12-31T23:59:59.000Z");
}

TEST(LogLineTest, EveryTextStaysOneLine) {
  WallTime t = std::chrono::seconds(0);
  EXPECT_EQ(log_line(t, ""), "1970-01-01T00:00:00.000Z \n");
  // CR and LF each become one space. Across all 256 byte values, the line keeps exactly one LF, at
  // its end.
  EXPECT_EQ(log_line(t, "a\r\nb"), "1970-01-01T00:00:00.000Z a  b\n");
  std::string any;
  for (int c = 0; c < 256; ++c) any.push_back(static_cast<char>(c));
  auto line = log_line(t, any);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\r'), 0);
  EXPECT_EQ(line.back(), '\n');
}

// ".old" goes before the last extension. A name with no dot, or whose only dot is its first
// character, gets ".old" appended. A trailing dot counts as an empty extension.
TEST(LogLineTest, RotatedNames) {
  EXPECT_EQ(rotated_log_name("service.log"), "service.old.log");
  EXPECT_EQ(rotated_log_name("log"), "log.old");
  EXPECT_EQ(rotated_log_name(".profile"), ".profile.old");
  EXPECT_EQ(rotated_log_name("a.b.log"), "a.b.old.log");
  EXPECT_EQ(rotated_log_name("trailing."), "trailing.old.");
}

// The first sink lives in its own block, so its file is closed before the second opening appends
// to it.
TEST(LogFileTest, OpensParentsAndAppends) {
  TempDir dir;
  auto path = dir.path() / "a" / "b" / "service.log";
  auto clock = std::make_shared<ManualClock>(WallTime(0));
  {
    auto sink = open_log_sink(path, kLogLimit, clock);
    ASSERT_TRUE(sink) << sink.error().to_string();
    (*sink)("first");
    (*sink)("second");
  }
  auto sink = open_log_sink(path, kLogLimit, clock);
  ASSERT_TRUE(sink);
  (*sink)("third");
  EXPECT_EQ(read_file(path),
            "1970-01-01T00:00:00.000Z first\n1970-01-01T00:00:00.000Z second\n1970-01-01T00:00:00.000Z third\n");
}

// The file rotates only when a line would take it past the limit; reaching the limit exactly is
// kept. Here each line is 25 + 10 + 1 = 36 bytes and the limit is 72. Two lines reach exactly 72,
// and the "y" line (27 bytes) would make 99, so the file is renamed first.
TEST(LogFileTest, ExactlyAtLimitDoesNotRotateOneMoreByteDoes) {
  TempDir dir;
  auto path = dir.path() / "service.log";
  auto clock = std::make_shared<ManualClock>(WallTime(0));
  const std::string text(10, 'x');
  const std::uint64_t line_len = kStampAndSpace + text.size() + 1;
  auto sink = open_log_sink(path, 2 * line_len, clock);
  ASSERT_TRUE(sink);
  (*sink)(text);
  (*sink)(text);  // brings the size exactly to the limit
  EXPECT_EQ(fs::file_size(path), 2 * line_len);
  EXPECT_FALSE(fs::exists(dir.path() / "service.old.log"));
  (*sink)("y");  // would pass it
  EXPECT_EQ(fs::file_size(dir.path() / "service.old.log"), 2 * line_len);
  EXPECT_EQ(read_file(path), "1970-01-01T00:00:00.000Z y\n");
}

// A 126-byte line passes the 30-byte limit, yet it is written because the file is empty. The next
// line then finds the file over the limit and rotates it.
TEST(LogFileTest, OverLongLineGoesIntoEmptyFileThenNextRotates) {
  TempDir dir;
  auto path = dir.path() / "log";
  auto clock = std::make_shared<ManualClock>(WallTime(0));
  auto sink = open_log_sink(path, 30, clock);
  ASSERT_TRUE(sink);
  (*sink)(std::string(100, 'z'));
  EXPECT_EQ(fs::file_size(path), kStampAndSpace + 100 + 1);
  (*sink)("next");
  EXPECT_EQ(fs::file_size(dir.path() / "log.old"), kStampAndSpace + 100 + 1);
  EXPECT_EQ(read_file(path), "1970-01-01T00:00:00.000Z next\n");
}

// The 200-byte file is already over the limit of 100. The first write renames it over the earlier
// rotation.
TEST(LogFileTest, FileAlreadyOverLimitRotatesBeforeFirstLine) {
  TempDir dir;
  auto path = dir.path() / "tray.log";
  write_file(path, std::string(200, 'o'));
  write_file(dir.path() / "tray.old.log", "an older rotation");
  auto sink = open_log_sink(path, 100, std::make_shared<ManualClock>(WallTime(0)));
  ASSERT_TRUE(sink);
  (*sink)("fresh");
  EXPECT_EQ(read_file(dir.path() / "tray.old.log"), std::string(200, 'o'));
  EXPECT_EQ(read_file(path), "1970-01-01T00:00:00.000Z fresh\n");
}

// With the rename failing, the sink keeps appending past the 40-byte limit and leaves the folder
// untouched.
TEST(LogFileTest, FailedRenameKeepsAppending) {
  TempDir dir;
  auto path = dir.path() / "service.log";
  // A folder that is not empty can never be replaced by the rename.
  fs::create_directories(dir.path() / "service.old.log" / "inside");
  auto sink = open_log_sink(path, 40, std::make_shared<ManualClock>(WallTime(0)));
  ASSERT_TRUE(sink);
  (*sink)("one");
  (*sink)("two");
  (*sink)("three");
  EXPECT_EQ(read_file(path),
            "1970-01-01T00:00:00.000Z one\n1970-01-01T00:00:00.000Z two\n1970-01-01T00:00:00.000Z three\n");
  EXPECT_TRUE(fs::is_directory(dir.path() / "service.old.log" / "inside"));
}

TEST(LogFileTest, OpenFailsWhenThePathIsAFolder) {
  TempDir dir;
  auto sink = open_log_sink(dir.path(), kLogLimit);
  EXPECT_FALSE(sink);
}

TEST(LogFileTest, ThreadsNeverInterleaveLines) {
  TempDir dir;
  auto path = dir.path() / "service.log";
  auto sink = open_log_sink(path, kLogLimit);
  ASSERT_TRUE(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread holds its own copy of the sink. Every letter has its own line length, so a torn
    // or mixed line would fail the comparison below.
    threads.emplace_back([s = *sink, t] {
      for (int i = 0; i < 200; ++i) s(std::string(50 + t, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(read_file(path));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_GT(line.size(), kStampAndSpace);
    // Skips the 24-byte stamp and its space.
    auto text = line.substr(kStampAndSpace - 1 + 1);
    char c = text[0];
    EXPECT_EQ(text, std::string(50 + (c - 'a'), c));
  }
  EXPECT_EQ(count, 1600);
}

TEST(LogSinkTest, DroppingAndForwarding) {
  LogSink::dropping()("nothing happens");
  std::vector<std::string> got;
  auto sink = LogSink::forwarding([&](std::string_view t) { got.emplace_back(t); });
  sink("a");
  // The moved-from sink still forwards its last text before closing.
  std::move(sink).write_and_close("b");
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  StartupLog startup;
  startup.push("kept");
  startup.push("made");
  // take returns the lines in push order and leaves the log empty.
  EXPECT_EQ(startup.take(), (std::vector<std::string>{"kept", "made"}));
  EXPECT_TRUE(startup.lines().empty());
}

}  // namespace
}  // namespace hoplark
