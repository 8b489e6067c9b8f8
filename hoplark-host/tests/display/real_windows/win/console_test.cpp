// Hoplark.exe is a Windows-subsystem program; started from a console, its
// --id still prints there. Windows gives such a child no console of its
// own (Wine attaches it to its parent's by itself), so only a PC shows that
// the program joins its parent's console: a probe in a console of its own
// starts Hoplark.exe the way cmd.exe starts a program, and again with the
// console's handles as its standard ones (handles of a console it is not
// attached to), then reads its console's screen. A usage error repeats an
// argument beyond ASCII, which must show as it is.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "base/win/handles.h"
#include "base_testing/files.h"
#include "base_testing/temp_dir.h"
#include "base_testing/win/child_program.h"
#include "real_windows/win/real_windows.h"
#include "real_windows/win/service_kit.h"
#include "real_windows/win/user_probes.h"

namespace hoplark::host::real {

namespace {

// The console screen's rows up to the cursor, without trailing blanks.
std::string console_text() {
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return "";
  CONSOLE_SCREEN_BUFFER_INFO info{};
  std::wstring all;
  if (GetConsoleScreenBufferInfo(screen, &info)) {
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      DWORD read = 0;
      if (!ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(row.size()), COORD{0, y}, &read)) break;
      std::wstring line(row, 0, read);
      line.erase(line.find_last_not_of(L' ') + 1);
      all += line + L"\n";
    }
  }
  CloseHandle(screen);
  return hoplark::win::utf8_of_lossy(all);
}

}  // namespace

// Text beyond ASCII, all of it one cell wide: the usage error repeats it.
constexpr const wchar_t* kWideArgument = L"--gr\u00fc\u00dfe-\u20ac-\u03a9mega";
constexpr const char* kWideArgumentUtf8 =
    "--gr\xc3\xbc\xc3\x9f"
    "e-\xe2\x82\xac-\xce\xa9mega";

namespace {

// Starts Hoplark.exe with `arguments` in this console, as cmd.exe does (the
// handles inheritable, no standard handles named) or, with `handles`, naming
// this console's handles as its standard ones: a Windows-subsystem child is
// not attached to the console those handles belong to. Clears the screen
// first, then notes the exit code and what the console shows.
void run_in_console(std::ofstream& result, const char* label, const std::wstring& arguments, bool handles) {
  HANDLE screen = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(screen, &info)) {
    DWORD written = 0;
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    FillConsoleOutputCharacterW(screen, L' ', cells, COORD{0, 0}, &written);
    SetConsoleCursorPosition(screen, COORD{0, 0});
  }
  hoplark::base_testing::ProgramStart start{
      .program = program_folder() / L"Hoplark.exe", .arguments = arguments, .flags = 0, .inherit_handles = true};
  if (handles)
    start.standard = hoplark::base_testing::StandardHandles{
        GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  result << label << ":\n";
  auto child = hoplark::base_testing::ChildProgram::start(start);
  if (!child) {
    result << fmt::format("start failed: {}\n", child.error());
    return;
  }
  const auto code = child->wait(std::chrono::seconds(30));
  result << (code ? fmt::format("exit: {}\n", *code) : std::string("exit: none within 30 s\n"));
  result << "console:\n" << console_text() << "end\n";
}

}  // namespace

int run_console_probe(const std::wstring& result_path) {
  std::ofstream result(std::filesystem::path(result_path), std::ios::trunc | std::ios::binary);
  run_in_console(result, "id as cmd.exe starts it", L"--id", false);
  run_in_console(result, "id with this console's handles", L"--id", true);
  run_in_console(result, "a usage error beyond ASCII", kWideArgument, true);
  return 0;
}

namespace {

// The section a run of the probe wrote under `label`.
std::string section(const std::string& said, const std::string& label) {
  auto start = said.find(label + ":\n");
  if (start == std::string::npos) return "";
  auto end = said.find("end\n", start);
  return said.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST(RealConsoleTest, WhatHoplarkPrintsShowsInTheConsoleItWasStartedFrom) {
  HOPLARK_SKIP_UNDER_WINE("Wine attaches a Windows-subsystem child to its parent's console by itself");
  ASSERT_TRUE(std::filesystem::exists(program_folder() / L"Hoplark.exe")) << "Hoplark.exe must lie beside this program";
  // The probe writes to the user's temporary folder: this program's own
  // folder may be closed to it.
  const hoplark::base_testing::TempDir dir;
  const auto result = dir.path() / "console-probe.txt";
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto probe = hoplark::base_testing::ChildProgram::start(
      {.program = self,
       .arguments = std::wstring(kConsoleProbeArgument) + L" " + quoted(result),
       .flags = CREATE_NEW_CONSOLE,
       .show = SW_HIDE});
  ASSERT_TRUE(probe) << "the probe did not start (" << probe.error() << ")";
  ASSERT_TRUE(probe->wait(std::chrono::seconds(60))) << "the probe did not end within 60 s";
  const std::string said = hoplark::base_testing::read_text_file(result);
  std::printf("  the probe said:\n%s\n", said.c_str());
  // The id of a fresh key: 64 lowercase hexadecimal digits on a line of its own.
  const std::regex id("console:\n(.*\n)*[0-9a-f]{64}\n");
  for (const char* label : {"id as cmd.exe starts it", "id with this console's handles"}) {
    const auto run = section(said, label);
    EXPECT_NE(run.find("exit: 0\n"), std::string::npos) << label;
    EXPECT_TRUE(std::regex_search(run, id)) << label << ": Hoplark.exe --id printed no id in the console";
  }
  // What the console shows, read back as UTF-16 from its cells.
  const auto wide = section(said, "a usage error beyond ASCII");
  EXPECT_NE(wide.find("exit: 2\n"), std::string::npos);
  EXPECT_NE(wide.find(std::string("unknown argument: ") + kWideArgumentUtf8), std::string::npos)
      << "the usage error did not show its text beyond ASCII in the console";
}

}  // namespace
}  // namespace hoplark::host::real
