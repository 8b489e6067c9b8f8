// Hoplark.exe is a Windows-subsystem program. Started without standard
// handles by a program that has a console, as cmd.exe starts it, the roles
// that print write their lines to that console; started with none, they
// print nowhere and end as before. Wine shows a console's text only with a
// display, hence a program of its own on a virtual X server.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/win/handles.h"
#include "base_testing/win/child_program.h"
#include "host_testing/win/pipe_children.h"

namespace hoplark::host {
namespace {

struct Ended {
  DWORD code = 0;
  std::vector<std::string> lines;  // the console's lines that are not empty
};

// The lines of this process's console up to its cursor, as UTF-8, without
// their trailing blanks; the empty ones left out.
std::vector<std::string> console_lines() {
  std::vector<std::string> lines;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return lines;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(console, &info)) {
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      DWORD got = 0;
      if (!ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &got)) break;
      std::string line = hoplark::win::utf8_of_lossy(std::wstring_view(row.data(), got));
      line.erase(line.find_last_not_of(' ') + 1);
      if (!line.empty()) lines.push_back(line);
    }
  }
  CloseHandle(console);
  return lines;
}

// Runs Hoplark.exe with `args` and no standard handles, as Explorer and
// cmd.exe start a Windows-subsystem program; none when it did not end.
std::optional<Ended> run_hoplark(const std::wstring& args) {
  const auto code = hoplark::base_testing::run_program({.program = host_testing::sibling(L"Hoplark.exe"),
                                                        .arguments = args,
                                                        .flags = 0,
                                                        .standard = hoplark::base_testing::StandardHandles{}},
                                                       std::chrono::seconds(60));
  if (!code) return std::nullopt;
  return Ended{*code, console_lines()};
}

// Each test starts Hoplark.exe from a new console of this program's own.
class FromAConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
  }
  void TearDown() override { FreeConsole(); }
};

TEST_F(FromAConsole, IdPrintsTheIdOnTheConsole) {
  auto ended = run_hoplark(L"--id");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0u);
  ASSERT_EQ(ended->lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(ended->lines[0], std::regex("[0-9a-f]{64}"))) << ended->lines[0];
}

TEST_F(FromAConsole, AUsageErrorIsOnTheConsole) {
  auto ended = run_hoplark(L"--bogus");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 2u);
  EXPECT_EQ(ended->lines, std::vector<std::string>{"unknown argument: --bogus"});
}

// Text beyond ASCII shows on the console as it was written, whatever the
// console's code page.
TEST_F(FromAConsole, TextBeyondAsciiShowsAsWritten) {
  auto ended = run_hoplark(L"--gr\u00fc\u00dfe-\u2713");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 2u);
  EXPECT_EQ(ended->lines, std::vector<std::string>{"unknown argument: --gr\xc3\xbc\xc3\x9f"
                                                   "e-\xe2\x9c\x93"});
}

TEST_F(FromAConsole, TheServiceSaysWhoStartsItOnTheConsole) {
  auto ended = run_hoplark(L"--service");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 2u);
  EXPECT_EQ(ended->lines, std::vector<std::string>{"Hoplark --service is started by Windows"});
}

TEST(WithoutAConsole, IdPrintsNowhereAndSucceeds) {
  FreeConsole();
  auto ended = run_hoplark(L"--id");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0u);
}

}  // namespace
}  // namespace hoplark::host
