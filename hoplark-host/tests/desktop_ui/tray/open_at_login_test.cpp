/*
 * Checks the open-at-login helpers without a registry. read_registry_value runs against a scripted
 * RegistryValueApi that records the buffer it is offered on each call, so each case checks both
 * the result and how the buffer grew. The functions that turn the Run value's bytes into text,
 * match that text against the exe, and combine the match with the approved bytes into a state are
 * pure, and each is checked against a table of cases.
 */
#include "tray/open_at_login.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "state/records.h"

namespace hoplark::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers RegGetValueW from a script of (result, size) pairs; a successful
// read copies the value's bytes.
struct ScriptedRegistry final : RegistryValueApi {
  // code is what get_value returns, and size is what it reports through its out parameter, whether
  // or not that fits the buffer.
  struct Answer {
    std::uint32_t code;
    std::uint32_t size;
  };
  std::deque<Answer> answers;
  Bytes value;
  // The length of each buffer read_registry_value offers, in call order, so a case can check every
  // step of its growth.
  std::vector<std::size_t> buffer_sizes;

  std::uint32_t get_value(std::string_view key, std::string_view name, std::uint32_t flags,
                          std::span<std::uint8_t> buffer, std::uint32_t& size) override {
    EXPECT_EQ(key, kRunKey);
    EXPECT_EQ(name, "Hoplark");
    EXPECT_EQ(flags, kRrfRtRegSz);
    buffer_sizes.push_back(buffer.size());
    // Each case scripts exactly as many answers as read_registry_value makes calls, which the loop
    // below checks by expecting the deque to end empty.
    const Answer answer = answers.front();
    answers.pop_front();
    size = answer.size;
    // A success copies only as many of the value's bytes as fit. The reported size still comes
    // from the script, so in one case 9 is reported for a 4-byte buffer and the result is still 4
    // bytes.
    if (answer.code == 0 && !buffer.empty())
      std::memcpy(buffer.data(), value.data(), std::min(value.size(), buffer.size()));
    return answer.code;
  }
};

TEST(ReadRegistryValue, ScriptedAnswers) {
  struct Case {
    const char* what;
    std::vector<ScriptedRegistry::Answer> answers;
    IoResult<RegistryBytes> result;
    std::vector<std::size_t> buffer_sizes;
  };
  // Six bytes: the UTF-16 units for "a" and "b" and a nul unit.
  const Bytes value{'a', 0, 'b', 0, 0, 0};
  const IoError type = IoError::with_message(IoErrorKind::InvalidData, "the value is not of the type asked for");
  // Each read starts with a probe whose buffer is empty, then reads with the size reported. In
  // "grew once", the probe says 4, the 4-byte read answers 234 with size 6, and a 6-byte read
  // succeeds, so the buffers are 0, 4 and 6. "kept growing" gives up after four grown buffers.
  // Reported sizes below 3 are raised to a 2-byte buffer.
  const Case cases[] = {
      {"read at once", {{0, 6}, {0, 6}}, RegistryBytes{value}, {0, 6}},
      {"absent", {{2, 0}}, RegistryBytes{}, {0}},
      {"gone between the two calls", {{0, 6}, {2, 0}}, RegistryBytes{}, {0, 6}},
      {"another type", {{1630, 0}}, std::unexpected(type), {0}},
      {"another type at the read", {{0, 6}, {1630, 0}}, std::unexpected(type), {0, 6}},
      {"denied", {{5, 0}}, std::unexpected(IoError::from_windows(5)), {0}},
      {"denied at the read", {{0, 6}, {5, 0}}, std::unexpected(IoError::from_windows(5)), {0, 6}},
      {"grew once", {{0, 4}, {234, 6}, {0, 6}}, RegistryBytes{value}, {0, 4, 6}},
      {"empty value gets a 2-byte buffer", {{0, 0}, {0, 0}}, RegistryBytes{Bytes{}}, {0, 2}},
      {"size below 3 becomes 2", {{0, 1}, {0, 1}}, RegistryBytes{Bytes{'a'}}, {0, 2}},
      {"reported size never past the buffer", {{0, 4}, {0, 9}}, RegistryBytes{Bytes{'a', 0, 'b', 0}}, {0, 4}},
      {"kept growing",
       {{0, 2}, {234, 4}, {234, 6}, {234, 8}, {234, 10}},
       std::unexpected(IoError::with_message(IoErrorKind::Other, "the value kept growing while it was read")),
       {0, 2, 4, 6, 8}},
  };
  for (const auto& c : cases) {
    ScriptedRegistry registry;
    registry.answers.assign(c.answers.begin(), c.answers.end());
    registry.value = value;
    EXPECT_EQ(read_registry_value(registry, kRunKey, kAppValueName, kRrfRtRegSz), c.result) << c.what;
    EXPECT_EQ(registry.buffer_sizes, c.buffer_sizes) << c.what;
    EXPECT_TRUE(registry.answers.empty()) << c.what;
  }
}

// Little-endian UTF-16, low byte first, with a nul unit appended unless nul is false.
Bytes utf16(std::u16string_view text, bool nul = true) {
  Bytes bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  if (nul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

TEST(RunValueText, Utf16UpToTheFirstNul) {
  EXPECT_EQ(run_value_text(utf16(u"\"C:\\Programme\\Hoplark\u00E9.exe\"")), "\"C:\\Programme\\Hoplark\u00E9.exe\"");
  EXPECT_EQ(run_value_text(utf16(u"abc", false)), "abc");
  Bytes after_nul = utf16(u"ab");
  after_nul.insert(after_nul.end(), {'x', 0});
  EXPECT_EQ(run_value_text(after_nul), "ab");
  // A lone low surrogate becomes U+FFFD instead of ending the text.
  EXPECT_EQ(run_value_text(utf16(std::u16string{u'a', static_cast<char16_t>(0xDC00), u'b'})), "a\uFFFDb");
  // A trailing odd byte is dropped, since it is only half a unit.
  Bytes odd = utf16(u"ab", false);
  odd.push_back('c');
  EXPECT_EQ(run_value_text(odd), "ab");
}

TEST(RunValueNames, WhichValuesNameTheExecutable) {
  const std::string exe = R"(C:\Program Files\Hoplark\Hoplark.exe)";
  struct Case {
    std::string value;
    bool names;
  };
  // A match ignores case and surrounding whitespace and takes the path quoted or bare. An added
  // argument, an empty quoted path or another folder does not match.
  const Case cases[] = {
      {run_value_for(exe), true},
      {R"("c:\program files\HOPLARK\hoplark.EXE")", true},
      {exe, true},
      {"  " + run_value_for(exe) + "\t", true},
      {"\"\"", false},
      {"", false},
      {run_value_for(exe) + " --minimised", false},
      {R"("C:\Other\Hoplark.exe")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(run_value_is_this_exe(c.value, exe), c.names) << c.value;
  EXPECT_EQ(run_value_for(exe), "\"" + exe + "\"");
}

TEST(OpenAtLoginState, FromTheRunValueAndTheApprovedBytes) {
  struct Case {
    const char* what;
    bool names;
    IoResult<RegistryBytes> approved;
    std::uint8_t state;
  };
  // As these cases show, the state is 0 when the Run value does not name the exe, and 2 when the
  // first approved byte is 3 or 1. Otherwise it is 1, which includes an approved value that is
  // absent, empty or unreadable.
  const Case cases[] = {
      {"no Run value", false, RegistryBytes{Bytes{3}}, 0},
      {"approved 02", true, RegistryBytes{Bytes{2, 0, 0, 0}}, 1},
      {"approved 06", true, RegistryBytes{Bytes{6, 0}}, 1},
      {"disabled 03", true, RegistryBytes{Bytes{3, 0, 0, 0}}, 2},
      {"disabled 01", true, RegistryBytes{Bytes{1}}, 2},
      {"no approved value", true, RegistryBytes{}, 1},
      {"an empty approved value", true, RegistryBytes{Bytes{}}, 1},
      {"an unreadable approved value", true, std::unexpected(IoError::from_windows(5)), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(open_at_login_state_of(c.names, c.approved), c.state) << c.what;
}

}  // namespace
}  // namespace hoplark::host
