/*
 * Checks LineSplitter, which cuts pushed text at each LF into WipedBytes lines, drops empty lines
 * and keeps an unfinished tail in pending(). A push fails once any line, finished or not, passes
 * kPhoneLineLimit bytes. WipedBytes is also checked for dropping bytes from its front and for
 * zeroing the string it takes its bytes from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/lines.h"

namespace hoplark::wire {
namespace {

// Copies each line into a std::string so results can be compared with plain string lists.
std::vector<std::string> texts(const std::vector<WipedBytes>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.emplace_back(l.view());
  return out;
}

using Lines = std::vector<std::string>;

TEST(LineSplitterTest, CutsLinesSkipsEmptyOnesAndKeepsTheRest) {
  LineSplitter s;
  // The empty line between the two LFs is skipped, and the trailing c has no LF yet.
  auto got = s.push("a\n\nb\nc");
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (Lines{"a", "b"}));
  EXPECT_EQ(s.pending(), "c");
  // The unfinished line waits for its LF.
  got = s.push("d");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  got = s.push("\r\n");
  ASSERT_TRUE(got);
  // A carriage return stays part of the line.
  EXPECT_EQ(texts(*got), (Lines{"cd\r"}));
  EXPECT_EQ(s.pending(), "");
}

TEST(LineSplitterTest, SameLinesWhateverTheReadSizes) {
  const std::string stream = "{\"t\":\"wake\"}\n\n\n{\"t\":\"got\",\"n\":5}\nx\n";
  // Tries every step size from 1 to the whole stream, so each LF and the run of empty lines fall
  // at every possible cut.
  for (std::size_t step = 1; step <= stream.size(); ++step) {
    LineSplitter s;
    Lines all;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      auto got = s.push(std::string_view(stream).substr(at, step));
      ASSERT_TRUE(got);
      for (auto& l : texts(*got)) all.push_back(l);
    }
    EXPECT_EQ(all, (Lines{"{\"t\":\"wake\"}", "{\"t\":\"got\",\"n\":5}", "x"})) << step;
  }
}

TEST(LineSplitterTest, LineLimitIsInclusive) {
  const std::string full(kPhoneLineLimit, 'x');
  LineSplitter s;
  auto got = s.push(full + "\n");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].size(), kPhoneLineLimit);
}

TEST(LineSplitterTest, OverLongLineFailsAndDiscardsTheLinesOfThatPush) {
  LineSplitter s;
  // The finished "ok" line is lost as well, because the whole push fails.
  auto got = s.push("ok\n" + std::string(kPhoneLineLimit + 1, 'x') + "\nnext");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "line is over the limit");
  // Everything up to the over-long line's LF is gone; what follows stays.
  EXPECT_EQ(s.pending(), "next");
}

TEST(LineSplitterTest, UnfinishedRemainderOverTheLimitFails) {
  LineSplitter s;
  ASSERT_TRUE(s.push(std::string(kPhoneLineLimit, 'x')));
  EXPECT_EQ(s.pending().size(), kPhoneLineLimit);
  // A tail of exactly the limit is allowed. One more byte fails even without an LF, and all the
  // bytes stay in pending.
  auto got = s.push("y");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "line is over the limit");
  EXPECT_EQ(s.pending().size(), kPhoneLineLimit + 1);
}

TEST(WipedBytesTest, EraseFrontKeepsTheRestInOrder) {
  WipedBytes b("hello world");
  b.erase_front(6);
  EXPECT_EQ(b.view(), "world");
  // Erasing more than the five bytes that are left empties the buffer instead of failing.
  b.erase_front(10);
  EXPECT_TRUE(b.empty());
}

TEST(WipedBytesTest, TakingWipesTheSource) {
  std::string source = "a secret longer than the inline buffer";
  const std::size_t length = source.size();
  // The pointer is saved so that the old bytes can still be read after taking, which shows they
  // were overwritten in place.
  const char* bytes = source.data();
  WipedBytes taken = WipedBytes::taking(source);
  EXPECT_EQ(taken.view(), "a secret longer than the inline buffer");
  EXPECT_TRUE(source.empty());
  // The source keeps its storage, now zeroed.
  EXPECT_EQ(source.data(), bytes);
  EXPECT_EQ(std::string(bytes, length), std::string(length, '\0'));
}

}  // namespace
}  // namespace hoplark::wire
