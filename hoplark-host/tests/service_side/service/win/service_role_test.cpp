// Hoplark.exe's service roles under Wine: the service refuses a start from
// a console, the clean-up refuses a caller that is not SYSTEM, and the
// clean-up's removal never goes through a link or junction.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/win/handles.h"
#include "base_testing/win/child_program.h"
#include "control/win/service_queries.h"
#include "host_testing/win/pipe_children.h"
#include "service/forget_everything.h"
#include "service/forget_tree.h"
#include "service/win/delete_entry.h"

namespace hoplark::host::win {
namespace {

namespace fs = std::filesystem;

// Hoplark.exe run with each set of arguments: its exit code and what it
// wrote on its standard output and error. Each role refuses here before it
// starts: the service a start from a console, the clean-up a caller that is
// not SYSTEM, and a usage error any role. A pipe gets the message's UTF-8
// bytes, whatever the code page.
TEST(ServiceRole, EachRefusalEndsWithItsCodeAndText) {
  struct Case {
    const wchar_t* args;
    DWORD code;
    std::string text;
  };
  const Case cases[] = {
      {L"--service", 2, "Hoplark --service is started by Windows\n"},
      {L"--service --pair", 2, "--service goes alone\n"},
      {L"--gr\u00fc\u00dfe-\u2713", 2,
       "unknown argument: --gr\xc3\xbc\xc3\x9f"
       "e-\xe2\x9c\x93\n"},
      {L"--forget-everything", 3, ""},
  };
  for (const auto& c : cases) {
    const auto args = hoplark::win::utf8_of_lossy(c.args);
    SCOPED_TRACE(args);
    auto ended = hoplark::base_testing::run_program_for_output(
        {.program = host_testing::sibling(L"Hoplark.exe"), .arguments = c.args}, std::chrono::seconds(60));
    ASSERT_TRUE(ended) << "it did not start, or did not end within a minute";
    EXPECT_EQ(ended->code, c.code);
    EXPECT_EQ(ended->text, c.text);
  }
}

// Event Viewer formats an event of the source "Hoplark" with the message of
// its id from Hoplark.exe, the event's text as the first insertion string.
TEST(ServiceRole, TheEventIdsHaveMessagesThatShowTheEventsText) {
  auto app = host_testing::sibling(L"Hoplark.exe");
  HMODULE module = LoadLibraryExW(app.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << GetLastError();
  const std::wstring text = L"the log could not be opened: 100% full";
  auto message = [&](DWORD id) -> std::optional<std::wstring> {
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
    wchar_t buffer[256];
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id,
                       MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, 256, reinterpret_cast<va_list*>(args));
    if (n == 0) return std::nullopt;
    return std::wstring(buffer, n);
  };
  for (DWORD id : {1u, 2u}) {
    auto shown = message(id);
    ASSERT_TRUE(shown) << id << ": " << GetLastError();
    EXPECT_TRUE(shown->starts_with(text)) << id;
    EXPECT_EQ(shown->find_first_not_of(L"\r\n", text.size()), std::wstring::npos) << id;
  }
  EXPECT_FALSE(message(3));
  FreeLibrary(module);
}

TEST(ServiceQueries, ProgramFilesPathIsBuiltWhetherOrNotInstalled) {
  auto path = installed_exe_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->filename(), fs::path(L"Hoplark.exe"));
  EXPECT_EQ(path->parent_path().filename(), fs::path(L"Hoplark"));
}

// The clean-up of `data` run as the uninstaller runs it: done, and nothing
// reported on the way.
::testing::AssertionResult forgotten(const fs::path& data) {
  std::vector<std::string> events;
  auto files = system_forget_file_system();
  ForgetInputs in{true, data, files.get(), [&](const std::string& t) { events.push_back(t); }};
  const int code = forget_everything_with(std::move(in));
  if (code != kForgetDone) return ::testing::AssertionFailure() << "the clean-up ended with " << code;
  if (!events.empty()) return ::testing::AssertionFailure() << "the clean-up reported: " << events.front();
  return ::testing::AssertionSuccess();
}

class ForgetTreeWin : public ::testing::Test {
 protected:
  bool link_dir(const fs::path& link, const fs::path& target) {
    return CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  }
  // A junction (a mount point reparse point) at `link` to `target`.
  bool junction(const fs::path& link, const fs::path& target) {
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    hoplark::win::OwnedHandle owned(h);
    std::wstring print = fs::absolute(target).wstring();
    std::wstring substitute = L"\\??\\" + print;
    auto sub_bytes = static_cast<USHORT>(substitute.size() * 2);
    auto print_bytes = static_cast<USHORT>(print.size() * 2);
    std::vector<unsigned char> buffer(16 + sub_bytes + 2 + print_bytes + 2, 0);
    auto put16 = [&](std::size_t at, USHORT v) { std::memcpy(buffer.data() + at, &v, 2); };
    ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    put16(4, static_cast<USHORT>(buffer.size() - 8));
    put16(8, 0);
    put16(10, sub_bytes);
    put16(12, static_cast<USHORT>(sub_bytes + 2));
    put16(14, print_bytes);
    std::memcpy(buffer.data() + 16, substitute.data(), sub_bytes);
    std::memcpy(buffer.data() + 16 + sub_bytes + 2, print.data(), print_bytes);
    DWORD returned = 0;
    return DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, 0,
                           &returned, nullptr) != 0;
  }
  ForgetTree tree_;
  const fs::path& pd_ = tree_.program_data;
  const fs::path& outside_ = tree_.outside;
};

TEST_F(ForgetTreeWin, RemovesOwnFoldersWithReadOnlyFilesAndLinksButNotWhatTheyPointAt) {
  auto data = pd_ / "Hoplark";
  fs::create_directories(data / "logs");
  std::ofstream(data / "logs" / "service.log") << "x";
  SetFileAttributesW((data / "logs" / "service.log").c_str(), FILE_ATTRIBUTE_READONLY);
  fs::create_directories(pd_ / "hoplark.untrusted-1");
  fs::create_directories(pd_ / "HoplarkOther");
  bool links =
      link_dir(data / "logs" / "to-outside", outside_) && link_dir(pd_ / "Hoplark.untrusted-2", outside_ / "deep");
  EXPECT_TRUE(forgotten(data));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(pd_ / "hoplark.untrusted-1")));
  EXPECT_TRUE(fs::exists(pd_ / "HoplarkOther"));
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside_ / "deep" / "keep2.txt"));
  if (!links) GTEST_SKIP() << "this Wine makes no directory links: the links were not part of the run";
  EXPECT_FALSE(fs::exists(fs::symlink_status(pd_ / "Hoplark.untrusted-2")));
}

}  // namespace
}  // namespace hoplark::host::win

namespace hoplark::host::win {
namespace {

// A log the exiting service still holds open (sharing its deletion) no
// longer keeps its folder: with POSIX deletion its name goes at once. Where
// the system refuses that, the folder stays until the log is closed. A
// holder that shares writing and deleting but not reading lets it go too:
// the removal opens a file for deleting only. A read-only log goes as well,
// where the system ignores the mark in the same call and where the mark
// must be cleared first.
TEST_F(ForgetTreeWin, AFileStillHeldOpenWithDeletionSharedDoesNotKeepItsFolder) {
  // Whether this system deletes with POSIX semantics at all, asked with the
  // clean-up's own call on a file of the test's own.
  auto probe = tree_.dir.path() / "probe";
  HANDLE p = CreateFileW(probe.c_str(), DELETE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(p, INVALID_HANDLE_VALUE);
  const std::uint32_t refused = set_disposition(p, DeleteStep::Posix);
  CloseHandle(p);
  if (refused != 0) GTEST_SKIP() << "this system deletes only with the classic mark (" << refused << ")";

  struct Log {
    DWORD share;  // what its holder shares
    DWORD attributes;
  };
  const Log logs[] = {
      {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_ATTRIBUTE_NORMAL},
      {FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_ATTRIBUTE_NORMAL},
      {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_ATTRIBUTE_READONLY},
  };
  for (const auto& l : logs) {
    SCOPED_TRACE(::testing::Message() << "share " << l.share << ", attributes " << l.attributes);
    auto data = pd_ / "Hoplark";
    fs::create_directories(data / "logs");
    auto log = data / "logs" / "service.log";
    HANDLE held = CreateFileW(log.c_str(), GENERIC_WRITE, l.share, nullptr, CREATE_NEW, l.attributes, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    hoplark::win::OwnedHandle holder(held);
    EXPECT_TRUE(forgotten(data));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  }
}

TEST_F(ForgetTreeWin, AJunctionAtAnyDepthIsRemovedAsItselfAndItsTargetStays) {
  auto data = pd_ / "Hoplark";
  fs::create_directories(data / "records");
  bool made =
      junction(data / "records" / "elsewhere", outside_) && junction(pd_ / "Hoplark.untrusted-3", outside_ / "deep");
  if (!made) GTEST_SKIP() << "this Wine makes no junctions (" << GetLastError() << ")";
  ASSERT_TRUE(fs::exists(data / "records" / "elsewhere" / "keep.txt"));  // the junction leads out of the tree
  EXPECT_TRUE(forgotten(data));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(pd_ / "Hoplark.untrusted-3")));
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside_ / "deep" / "keep2.txt"));
}

// Nested folders made relative to each other's handles, 1,500 deep: Windows
// itself takes far deeper trees, but Wine deletes an entry through its whole
// Unix path, which must stay under Linux's 4,096 bytes. The clean-up runs on
// a thread that asks for a 64 KiB stack, which a walk that recursed once per
// folder overflows well before that depth on Windows (Wine hands threads a
// larger stack whatever they ask, so there the test shows the removal only).
TEST_F(ForgetTreeWin, AFarDeeperTreeThanAStackHoldsIsRemoved) {
  auto data = pd_ / "Hoplark";
  fs::create_directories(data);
  HANDLE top = CreateFileW(data.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(top, INVALID_HANDLE_VALUE);
  hoplark::win::OwnedHandle folder(top);
  int depth = 0;
  for (; depth < 1'500; ++depth) {
    wchar_t name_text[] = L"d";
    UNICODE_STRING name{2, 2, name_text};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, folder.get(), nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE made = nullptr;
    NTSTATUS status = NtCreateFile(&made, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0) break;
    folder = hoplark::win::OwnedHandle(made);
  }
  folder = hoplark::win::OwnedHandle();
  ASSERT_EQ(depth, 1'500);

  struct Run {
    fs::path data;
    ::testing::AssertionResult done = ::testing::AssertionFailure() << "the clean-up did not run";
  } run{data};
  HANDLE thread = CreateThread(
      nullptr, 64 * 1024,
      [](void* p) -> DWORD {
        auto* r = static_cast<Run*>(p);
        r->done = forgotten(r->data);
        return 0;
      },
      &run, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(thread, nullptr);
  hoplark::win::OwnedHandle owned_thread(thread);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &exit_code));
  EXPECT_EQ(exit_code, 0u);
  EXPECT_TRUE(run.done);
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
}

}  // namespace
}  // namespace hoplark::host::win
