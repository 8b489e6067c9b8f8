// A program's output read within the limit of its run: the read ends with
// the limit, or with the program, whatever else holds the pipe.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/win/handles.h"
#include "base_testing/win/child_program.h"

namespace hoplark::base_testing {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The children below are this program started again with a role, which it
// takes at its start, before GoogleTest reads its arguments: it runs no test.
constexpr std::wstring_view kRoleFlag = L"--child-program-role=";
// How long a child waits for what a test is to do, so that none is left for
// good when a test goes wrong.
constexpr DWORD kChildLimitMs = 180'000;
constexpr DWORD kGrandchildCode = 3;
constexpr std::string_view kGrandchildLine = "the child ends; its own child holds the pipe\n";

std::wstring own_path() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

void write_out(std::string_view text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Waits for the event of that name, up to the children's limit.
void wait_for_event(const std::wstring& name) {
  hoplark::win::OwnedHandle event(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
  if (event.valid()) WaitForSingleObject(event.get(), kChildLimitMs);
}

// The byte `i` of what the "write" role writes.
char written_byte(std::size_t i) {
  return static_cast<char>('a' + i % 26);
}

// write BYTES: writes that many bytes, more than the pipe holds, and ends.
// hang RELEASE: writes a line and waits for the event RELEASE.
// leave-grandchild RELEASE HOLDING: starts this program as "hold", which
// inherits the pipe, waits until it has set HOLDING, writes kGrandchildLine
// and ends with kGrandchildCode.
// hold RELEASE HOLDING: sets HOLDING and waits for RELEASE.
// leave-flooding-grandchild RELEASE HOLDING: as leave-grandchild, but its
// children are four of "flood", which keep writing into the pipe they
// inherited.
// flood RELEASE HOLDING: writes without a pause until RELEASE is set or the
// pipe is gone, and sets HOLDING after its first write.
UINT take_role(std::wistringstream& arguments) {
  std::wstring role, release, holding;
  arguments >> role >> release >> holding;
  if (role == L"write") {
    const std::size_t bytes = std::stoul(release);
    std::string text(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) text[i] = written_byte(i);
    write_out(text);
    return 0;
  }
  if (role == L"hang") {
    write_out("the child hangs\n");
    wait_for_event(release);
    return 0;
  }
  if (role == L"leave-grandchild" || role == L"leave-flooding-grandchild") {
    const bool flooding = role == L"leave-flooding-grandchild";
    // Several writers at once, so that the pipe is never found empty.
    for (int i = 0; i < (flooding ? 4 : 1); ++i) {
      auto grandchild = ChildProgram::start(
          {.program = own_path(),
           .arguments = std::wstring(kRoleFlag) + (flooding ? L"flood " : L"hold ") + release + L" " + holding,
           .inherit_handles = true,
           .standard = StandardHandles{GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                                       GetStdHandle(STD_ERROR_HANDLE)}});
      if (!grandchild) return 2;
    }
    wait_for_event(holding);
    write_out(kGrandchildLine);
    return kGrandchildCode;
  }
  if (role == L"flood") {
    hoplark::win::OwnedHandle released(OpenEventW(SYNCHRONIZE, FALSE, release.c_str()));
    hoplark::win::OwnedHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, holding.c_str()));
    // Far more a write than the reader takes a read.
    const std::string chunk(256 * 1024, 'f');
    const auto until = GetTickCount64() + kChildLimitMs;
    for (bool first = true; GetTickCount64() < until; first = false) {
      DWORD written = 0;
      if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), chunk.data(), static_cast<DWORD>(chunk.size()), &written,
                     nullptr))
        return 0;
      if (first && event.valid()) SetEvent(event.get());
      if (released.valid() && WaitForSingleObject(released.get(), 0) == WAIT_OBJECT_0) return 0;
    }
    return 0;
  }
  if (role == L"hold") {
    hoplark::win::OwnedHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, holding.c_str()));
    if (event.valid()) SetEvent(event.get());
    wait_for_event(release);
    return 0;
  }
  return 2;
}

[[maybe_unused]] const bool g_took_role = [] {
  const std::wstring_view line = GetCommandLineW();
  const auto at = line.find(kRoleFlag);
  if (at == std::wstring_view::npos) return false;
  std::wistringstream arguments{std::wstring(line.substr(at + kRoleFlag.size()))};
  ExitProcess(take_role(arguments));
  return true;
}();

// Processes this program started that still run: those whose parent is this
// process and that started after it (Windows gives an ended process's id to
// later ones, so an older process may name this one's id as its parent).
std::vector<DWORD> running_children() {
  auto started = [](HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(process, &created, &exited, &kernel, &user);
    return std::uint64_t{created.dwHighDateTime} << 32 | created.dwLowDateTime;
  };
  const auto own_start = started(GetCurrentProcess());
  std::vector<DWORD> running;
  hoplark::win::OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
    hoplark::win::OwnedHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID));
    if (process.valid() && started(process.get()) >= own_start && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT)
      running.push_back(entry.th32ProcessID);
  }
  return running;
}

class ChildProgramOutputTest : public ::testing::Test {
 protected:
  // Lets every child go, whatever became of the test.
  ~ChildProgramOutputTest() override { SetEvent(release_.handle.get()); }

  // An event of this test's own that the children open by its name.
  struct NamedEvent {
    explicit NamedEvent(const wchar_t* what)
        : name(L"Local\\HoplarkChildProgramTest." + std::to_wstring(GetCurrentProcessId()) + L"." + what),
          handle(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}
    std::wstring name;
    hoplark::win::OwnedHandle handle;
  };

  ProgramStart as(const std::wstring& role) const {
    return {.program = own_path(),
            .arguments = std::wstring(kRoleFlag) + role + L" " + release_.name + L" " + holding_.name};
  }

  // run_program_for_output on a thread of its own, and its answer; a failure
  // when it has not returned within its limit and a minute more. Then the
  // children are let go, which ends it however it reads.
  std::optional<std::optional<ProgramOutput>> run_guarded(const ProgramStart& how, milliseconds limit) {
    struct Call {
      hoplark::win::OwnedHandle returned{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
      std::optional<ProgramOutput> answer;
    };
    auto call = std::make_shared<Call>();
    std::thread caller([call, how, limit] {
      call->answer = run_program_for_output(how, limit);
      SetEvent(call->returned.get());
    });
    const auto guard = limit + 60s;
    if (WaitForSingleObject(call->returned.get(), static_cast<DWORD>(guard.count())) == WAIT_OBJECT_0) {
      caller.join();
      return call->answer;
    }
    ADD_FAILURE() << "run_program_for_output did not return within " << guard.count() << " ms, for a limit of "
                  << limit.count() << " ms";
    SetEvent(release_.handle.get());
    if (WaitForSingleObject(call->returned.get(), 60'000) == WAIT_OBJECT_0) {
      caller.join();
    } else {
      caller.detach();
    }
    return std::nullopt;
  }

  NamedEvent release_{L"release"};
  NamedEvent holding_{L"holding"};
};

TEST_F(ChildProgramOutputTest, AProgramThatEndsGivesAllItWroteAndItsCode) {
  // More than the pipe holds: the program ends only once the rest is read.
  constexpr std::size_t kBytes = 300'000;
  const auto answer = run_guarded(as(L"write " + std::to_wstring(kBytes)), 60s);
  if (!answer) return;  // run_guarded failed the test
  ASSERT_TRUE(*answer) << "the program did not end within its limit";
  EXPECT_EQ((*answer)->code, 0u);
  ASSERT_EQ((*answer)->text.size(), kBytes);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kBytes; ++i) wrong += (*answer)->text[i] != written_byte(i);
  EXPECT_EQ(wrong, 0u) << "bytes that differ from those written";
}

TEST_F(ChildProgramOutputTest, AProgramThatHangsIsEndedAtTheLimit) {
  const auto answer = run_guarded(as(L"hang"), 3s);
  if (!answer) return;  // run_guarded failed the test
  EXPECT_FALSE(*answer) << "an answer for a program that never ends: " << (*answer)->text;
  EXPECT_EQ(running_children(), std::vector<DWORD>{}) << "the program still runs";
}

TEST_F(ChildProgramOutputTest, AProgramWhoseOwnChildHoldsThePipeEndsTheRead) {
  const auto answer = run_guarded(as(L"leave-grandchild"), 30s);
  if (!answer) return;  // run_guarded failed the test
  ASSERT_TRUE(*answer) << "the program did not end within its limit";
  EXPECT_EQ((*answer)->code, kGrandchildCode);
  EXPECT_EQ((*answer)->text, kGrandchildLine);
  // What made the case: the program's own child had started, with the pipe,
  // before the program ended, and waits to be let go.
  EXPECT_EQ(WaitForSingleObject(holding_.handle.get(), 0), WAIT_OBJECT_0);
}

TEST_F(ChildProgramOutputTest, AProgramWhoseOwnChildKeepsWritingIsSeenToEnd) {
  const auto answer = run_guarded(as(L"leave-flooding-grandchild"), 20s);
  if (!answer) return;  // run_guarded failed the test
  ASSERT_TRUE(*answer) << "a program that ended was taken for one that did not end within its limit";
  EXPECT_EQ((*answer)->code, kGrandchildCode);
  EXPECT_NE((*answer)->text.find(kGrandchildLine), std::string::npos) << "the program's own line is missing";
}

// What a pipe holds is read whole in one call, however much: the last read,
// once the program has ended, comes when it comes.
TEST(ChildProgramPipeTest, AReadTakesAllThePipeHolds) {
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 65536));
  hoplark::win::OwnedHandle reader(read), writer(write);
  const std::string written(60'000, 'w');
  DWORD count = 0;
  ASSERT_TRUE(WriteFile(write, written.data(), static_cast<DWORD>(written.size()), &count, nullptr));
  ASSERT_EQ(count, written.size());
  writer.reset();
  std::string text;
  EXPECT_TRUE(read_what_the_pipe_holds(read, text));
  EXPECT_EQ(text.size(), written.size());
  EXPECT_FALSE(read_what_the_pipe_holds(read, text)) << "the pipe has ended";
  EXPECT_TRUE(text == written) << "what was read differs from what was written";
}

}  // namespace
}  // namespace hoplark::base_testing
