// Checks what is left in heap blocks when they are released: the heap check
// lets this test program read the bytes of a watched block just before the
// block goes back to the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <string>

#include "base_testing/heap_check.h"
#include "wire/helper.h"
#include "wire/lines.h"
#include "wire/phone.h"

namespace {

std::atomic<const void*> g_watched{nullptr};
std::atomic<std::size_t> g_watched_size{0};
// -1 while the watched block lives, then 1 when it was all zeros at release,
// 0 when it still held something.
std::atomic<int> g_zeroed{-1};

bool before_release(unsigned char* block, std::size_t) {
  if (block != g_watched.load()) return false;
  bool zero = true;
  for (std::size_t i = 0; i < g_watched_size.load(); ++i) zero = zero && block[i] == 0;
  g_zeroed = zero ? 1 : 0;
  g_watched = nullptr;
  return false;
}

void watch(const void* p, std::size_t size) {
  g_zeroed = -1;
  g_watched_size = size;
  g_watched = p;
  hoplark::base_testing::g_release_hook = &before_release;
}

}  // namespace

namespace hoplark::wire {
namespace {

// Longer than any inline buffer, so it always lives on the heap.
constexpr std::string_view kPassword = "correct horse battery staple 42";

TEST(WipeTest, SecretTextIsZeroedBeforeItsStorageIsReleased) {
  {
    SecretText secret(kPassword);
    watch(secret.view().data(), secret.view().size());
  }
  EXPECT_EQ(g_zeroed, 1);
}

TEST(WipeTest, ThisCheckSeesAPlainStringLeftBehind) {
  // The check itself works: an ordinary string keeps its bytes.
  {
    std::string plain(kPassword);
    watch(plain.data(), plain.size());
  }
  EXPECT_EQ(g_zeroed, 0);
}

TEST(WipeTest, GrowingBytesWipeTheBlockTheyLeave) {
  WipedBytes b(kPassword);
  watch(b.data(), b.size());
  b.append(std::string(4096, 'x'));
  EXPECT_EQ(g_zeroed, 1);
}

TEST(WipeTest, SplitterLinesAndBufferAreWiped) {
  const std::string line = "{\"t\":\"unlock\",\"text\":\"" + std::string(kPassword) + "\"}";
  LineSplitter s;
  // The unfinished line sits in the splitter's buffer first.
  ASSERT_TRUE(s.push(line));
  watch(s.pending().data(), s.pending().size());
  // Completing it grows the buffer past its first block.
  auto got = s.push(std::string(1, '\n') + std::string(3000, ' '));
  ASSERT_TRUE(got);
  EXPECT_EQ(g_zeroed, 1);
  ASSERT_EQ(got->size(), 1u);
  {
    auto lines = std::move(*got);
    watch(lines[0].data(), lines[0].size());
  }
  EXPECT_EQ(g_zeroed, 1);
}

TEST(WipeTest, UnlockMessagesAndTheirHelperLinesWipeTheirCopies) {
  auto msg = PhoneMsg::parse_line("{\"t\":\"unlock\",\"text\":\"" + std::string(kPassword) + "\"}");
  ASSERT_TRUE(msg);
  {
    WipedBytes line = ToHelper{ToHelper::Line{*msg}}.to_line();
    ASSERT_NE(line.view().find(kPassword), std::string_view::npos);
    watch(line.data(), line.size());
  }
  EXPECT_EQ(g_zeroed, 1);
  {
    auto back = ToHelper::parse_line(R"({"t":"line","line":{"t":"unlock","text":"correct horse battery staple 42"}})");
    ASSERT_TRUE(back);
    const auto& unlock = std::get<PhoneMsg::Unlock>(std::get<ToHelper::Line>(back->value).msg.value);
    EXPECT_EQ(unlock.text.view(), kPassword);
    watch(unlock.text.view().data(), unlock.text.view().size());
  }
  EXPECT_EQ(g_zeroed, 1);
}

// Reading a line that carries a secret leaves no piece of it in freed memory:
// neither the reader's buffers nor the parsed document keep a copy once the
// message has taken the secret over. The secret is long enough that any
// buffer grown byte by byte would be reallocated several times.
TEST(WipeTest, ReadingASecretLineLeavesNoCopyBehind) {
  std::string secret;
  for (int i = 0; i < 10; ++i) secret += std::string(kPassword) + "\\u00e7";
  const auto pattern = std::span(reinterpret_cast<const unsigned char*>(kPassword.data()), 16);
  struct Case {
    std::string line;
    bool helper;
  };
  const Case cases[] = {
      {"{\"t\":\"unlock\",\"text\":\"" + secret + "\"}", false},
      {"{\"text\":\"" + secret + "\",\"t\":\"type\"}", false},
      {"{\"t\":\"line\",\"line\":{\"t\":\"unlock\",\"text\":\"" + secret + "\"}}", true},
      {"{\"t\":\"line\",\"line\":{\"t\":\"type\",\"text\":\"" + secret + "\"}}", true},
  };
  for (const auto& c : cases) {
    int left = base_testing::released_blocks_holding(pattern, [&] {
      if (c.helper) {
        ASSERT_TRUE(ToHelper::parse_line(c.line));
      } else {
        ASSERT_TRUE(PhoneMsg::parse_line(c.line));
      }
    });
    EXPECT_EQ(left, 0) << c.line.substr(0, 40);
  }
}

}  // namespace
}  // namespace hoplark::wire
