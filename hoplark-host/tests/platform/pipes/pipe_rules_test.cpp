// The pipe rules that do not depend on the system: helper pipe names, wait
// limits, which read failures end the stream, the settling of a timed-out
// read, and writing everything through a writer that takes a little at a time.
#include <gtest/gtest.h>

#include "pipes/byte_stream.h"
#include "pipes/pipe_rules.h"

namespace hoplark::host {
namespace {

using namespace std::chrono_literals;

// The pipe name is the prefix followed by the 16 bytes as 32 lowercase hex digits in order, 56
// characters in all. The check compares the prefix with its exact case, and it refuses 31 or 33
// digits, uppercase or non-hex digits, and any other 56-character string.
TEST(PipeRules, HelperPipeNames) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> mixed{0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff,
                                     0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x9a};
  EXPECT_EQ(helper_pipe_name(zeros), "\\\\.\\pipe\\Hoplark.Helper." + std::string(32, '0'));
  auto name = helper_pipe_name(mixed);
  EXPECT_EQ(name, "\\\\.\\pipe\\Hoplark.Helper.00017f80abcdefff102030405060709a");
  EXPECT_EQ(name.size(), 56u);
  EXPECT_TRUE(is_helper_pipe_name(name));
  EXPECT_TRUE(is_helper_pipe_name(helper_pipe_name(zeros)));

  std::string prefix(kHelperPipePrefix);
  for (const auto& bad :
       {prefix + std::string(31, 'a'), prefix + std::string(33, 'a'), prefix + std::string(31, 'a') + "A",
        prefix + std::string(31, 'a') + "g", "\\\\.\\pipe\\hoplark.helper." + std::string(32, 'a'),
        "\\\\.\\PIPE\\Hoplark.Helper." + std::string(32, 'a'), std::string(56, 'a'), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_helper_pipe_name(bad));
  }
}

// limit_ms truncates to whole milliseconds, so 999'999 ns gives 0 and 10 s + 1.5 ms gives 10'001.
// pipe_wait_ms stops at 0xFFFFFFFE, so a long limit never becomes 0xFFFFFFFF, which Windows wait
// functions take as no limit at all. nanoseconds::max() shows as 9'223'372'036'854 ms.
TEST(PipeRules, LimitsBecomeFiniteWaits) {
  struct Case {
    std::chrono::nanoseconds limit;
    std::uint64_t shown;
    std::uint32_t wait;
  };
  for (auto c : {Case{0ns, 0, 0}, Case{999'999ns, 0, 0}, Case{10s + 1'500'000ns, 10'001, 10'001},
                 Case{std::chrono::milliseconds(0xFFFFFFFDull), 0xFFFFFFFD, 0xFFFFFFFD},
                 Case{std::chrono::milliseconds(0xFFFFFFFEull), 0xFFFFFFFE, 0xFFFFFFFE},
                 Case{std::chrono::milliseconds(0xFFFFFFFFull), 0xFFFFFFFF, 0xFFFFFFFE},
                 Case{std::chrono::nanoseconds::max(), 9'223'372'036'854, 0xFFFFFFFE}}) {
    SCOPED_TRACE(c.limit.count());
    EXPECT_EQ(limit_ms(c.limit), c.shown);
    EXPECT_EQ(pipe_wait_ms(c.limit), c.wait);
  }
  EXPECT_EQ(pipe_not_opened_text(10s), "it did not open its pipe within 10000 ms");
  EXPECT_EQ(exited_before_pipe_text(3), "it exited (3) before it opened its pipe");
  // The exit code is printed as an unsigned decimal number.
  EXPECT_EQ(exited_before_pipe_text(0xC0000005), "it exited (3221225477) before it opened its pipe");
}

// Codes 109, 232, 233 and 995, and any BrokenPipe error, end the stream whether or not the pipe
// was closed. Access denied and a time-out end it only when the closed flag is set.
TEST(PipeRules, ReadFailuresThatEndTheStream) {
  struct Case {
    IoError error;
    bool closed;
    bool ends;
  };
  auto timed_out = IoError::with_message(IoErrorKind::TimedOut, "the other end took nothing");
  for (const auto& c : {Case{IoError::from_windows(109), false, true}, Case{IoError::from_windows(232), false, true},
                        Case{IoError::from_windows(233), false, true}, Case{IoError::from_windows(995), false, true},
                        Case{IoError::with_message(IoErrorKind::BrokenPipe, "x"), false, true},
                        Case{IoError::from_windows(5), false, false}, Case{IoError::from_windows(5), true, true},
                        Case{timed_out, false, false}, Case{timed_out, true, true}}) {
    SCOPED_TRACE(c.error.to_string());
    EXPECT_EQ(read_failure_ends_stream(c.error, c.closed), c.ends);
  }
}

// Bytes that arrived between the time-out and the cancel are the read's
// answer; only a read the cancel stopped is a time-out.
TEST(PipeRules, TimedOutReadKeepsBytesThatArrivedBeforeTheCancel) {
  // A read that completed returns its bytes, and an aborted one becomes the time-out. Any other
  // error keeps its system code.
  auto got = settle_timed_out_read({.completed = true, .bytes = 17});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 17u);

  auto cancelled = settle_timed_out_read({.completed = false, .error = kErrorOperationAborted});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(cancelled.error().message(), "the other end took nothing");

  auto broken = settle_timed_out_read({.completed = false, .error = kErrorBrokenPipe});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().windows_code(), kErrorBrokenPipe);
}

// Takes at most `most` bytes per call. Once it holds zero_after bytes, each call takes nothing and
// returns 0.
class TrickleWriter final : public ByteWriter {
 public:
  explicit TrickleWriter(std::size_t most, std::size_t zero_after = SIZE_MAX) : most_(most), zero_after_(zero_after) {}
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    if (taken.size() >= zero_after_) return 0;
    auto n = std::min(most_, bytes.size());
    taken.insert(taken.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::vector<std::uint8_t> taken;

 private:
  std::size_t most_;
  std::size_t zero_after_;
};

TEST(ByteStream, WriteAllRepeatsUntilEverythingIsTaken) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  TrickleWriter trickle(33);
  // At 33 bytes per call, 1000 bytes take 31 calls: thirty full ones and a last one of 10.
  ASSERT_TRUE(write_all(trickle, bytes));
  EXPECT_EQ(trickle.taken, bytes);

  TrickleWriter stuck(100, 300);
  // After three calls of 100 bytes, the writer returns 0, and write_all stops with WriteZero
  // instead of looping.
  auto r = write_all(stuck, bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::WriteZero);
  EXPECT_EQ(stuck.taken.size(), 300u);
}

// A system code is shown as "0x" and eight lowercase hex digits, so 231 gives 0x000000e7. Any
// other error is shown by its kind's name, with errno values first mapped to a kind.
TEST(ByteStream, IoErrorText) {
  EXPECT_EQ(io_error_text(IoError::from_windows(5)), "0x00000005");
  EXPECT_EQ(io_error_text(IoError::from_windows(231)), "0x000000e7");
  EXPECT_EQ(io_error_text(IoError::with_message(IoErrorKind::BrokenPipe, "gone")), "BrokenPipe");
  EXPECT_EQ(io_error_text(IoError::from_errno(ENOENT)), "NotFound");
  EXPECT_EQ(io_error_text(IoError::from_errno(EPIPE)), "BrokenPipe");
}

}  // namespace
}  // namespace hoplark::host
