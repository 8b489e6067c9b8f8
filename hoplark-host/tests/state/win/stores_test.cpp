// The Windows calls of the stores, run for real (under Wine on the build
// machine): data protection, sharing violations from a real second handle,
// SDDL conversion, secured folders, acting for a pipe client, elevation.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>

#include "elevation/elevation.h"
#include "elevation/win/elevation.h"
#include "files/atomic_write.h"
#include "files/folders.h"
#include "files/win/folders.h"
#include "host_testing/store_fakes.h"
#include "pipes/pipe_client.h"
#include "pipes/win/pipe_client.h"
#include "state/records.h"
#include "state/win/sealer.h"

namespace hoplark::host {
namespace {

using namespace host_testing;

// Finding the wine_get_version export in ntdll marks a Wine run.
bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether this system reports a link as a reparse point (Wine makes links it
// then reads as plain folders and files).
bool links_are_reparse_points(const fs::path& link) {
  DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Windows lets only SYSTEM (or a holder of the restore privilege) make a
// folder owned by SYSTEM: ERROR_INVALID_OWNER for anyone else.
bool needs_system(const IoError& e) {
  // Either the raw code or the code quoted in the message counts.
  return e.windows_code() == 1307u || e.message().find("(os error 1307)") != std::string::npos;
}

// Owns one handle. close resets h, so closing early and then destroying the object closes only
// once; both INVALID_HANDLE_VALUE and null mean no handle.
struct Handle {
  HANDLE h;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() { close(); }
  void close() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

// The sealed bytes must not contain the plain text, and they must open back for the same account.
// Records over the system sealer stores 32 bytes that differ on disk but read back unchanged.
TEST(DpapiTest, SealsAndOpensForThisAccount) {
  auto sealed = win::dpapi_seal("the host key");
  ASSERT_TRUE(sealed) << hex_code(sealed.error());
  EXPECT_EQ(sealed->find("the host key"), std::string::npos);
  auto opened = win::dpapi_open(*sealed);
  ASSERT_TRUE(opened) << hex_code(opened.error());
  EXPECT_EQ(*opened, "the host key");
  EXPECT_EQ(sealing_self_test(*system_sealer()), std::nullopt);

  TempDir dir;
  Records records(dir.path(), system_sealer());
  ASSERT_TRUE(records.write_sealed("host-key", std::string(32, '\x07')));
  EXPECT_EQ(**records.read_sealed("host-key"), std::string(32, '\x07'));
  EXPECT_NE(read_file(dir.path() / "host-key.dpapi"), std::string(32, '\x07'));
}

// Flipping the second half of a real blob damages it. Each blob, including a plain string and an
// empty one, must fail to open directly, and open_sealed must give InvalidData quoting the code of
// that direct open.
TEST(DpapiTest, AForeignBlobIsOneThisUserCanNeverOpen) {
  // What another account or computer left: not a blob this account can open.
  auto sealed = *win::dpapi_seal("phones");
  std::string foreign = sealed;
  for (std::size_t i = sealed.size() / 2; i < sealed.size(); ++i) foreign[i] = static_cast<char>(foreign[i] ^ 0x5A);
  for (const std::string& blob : {foreign, std::string("not a data protection blob at all"), std::string()}) {
    auto first = win::dpapi_open(blob);
    ASSERT_FALSE(first);
    std::cout << "[ dpapi ] a foreign blob of " << blob.size() << " bytes fails with " << hex_code(first.error())
              << "\n";
    auto r = open_sealed(*system_sealer(), blob);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "this user can never open it (" + hex_code(first.error()) + ")");
  }
}

// The holder opens the file without sharing, so a direct read fails with 32. records.read waits 20
// and 40 ms, the hook closes the holder at the second wait, and the third read succeeds.
TEST(SharingTest, ARealSecondHandleIsWaitedOut) {
  TempDir dir;
  auto path = dir.path() / "settings.json";
  int sleeps = 0;
  std::vector<std::chrono::nanoseconds> waits;
  // The holder starts empty, so the hook's close has nothing to close until a handle is stored.
  Handle holder(INVALID_HANDLE_VALUE);
  // The second handle goes away after the second wait.
  SleepHook hook = [&](std::chrono::nanoseconds d) {
    waits.push_back(d);
    if (++sleeps == 2) holder.close();
  };
  Records records(dir.path(), system_sealer(), system_files(), hook);
  ASSERT_TRUE(records.write_atomic(path, "{}"));

  holder.h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
  auto direct = system_files()->read_all(path);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().windows_code(), 32u);
  auto read = records.read(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "{}");
  EXPECT_EQ(waits, waits_ms({20, 40}));

  // A target held open without sharing delete: the move over it waits too.
  sleeps = 0;
  waits.clear();
  // This holder shares reading only, so the rename over the target is refused until the holder
  // closes.
  holder.h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder.h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(records.write_atomic(path, "{\"a\":1}"));
  EXPECT_EQ(read_file(path), "{\"a\":1}");
  // The number of waits is printed, not checked, since which steps wait depends on the system.
  std::cout << "[ sharing ] the move over a held target waited " << waits.size() << " times\n";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// Three set-asides in one second each land on a new name, so none replaces another. After the last
// one no record is left, and set_aside gives NotFound.
TEST(RecordsOnWindowsTest, SetAsideNeverReplaces) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(std::chrono::seconds(1'700'000'000));
  Records records(dir.path(), system_sealer(), system_files(), system_sleep, clock);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(records.write_sealed("phones", "[]"));
    ASSERT_TRUE(records.set_aside("phones", "dpapi"));
  }
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"phones.unreadable-1700000000-1.dpapi", "phones.unreadable-1700000000-2.dpapi",
                                      "phones.unreadable-1700000000.dpapi"}));
  EXPECT_EQ(records.set_aside("phones", "dpapi").error().kind(), IoErrorKind::NotFound);
}

// Lists the DACL as AccessEntry values; a missing or null DACL gives an empty list. Every ACE is
// read as access-allowed, and the type check reports any other kind.
std::vector<AccessEntry> dacl_entries_of(PSECURITY_DESCRIPTOR sd) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  EXPECT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  std::vector<AccessEntry> entries;
  if (!present || dacl == nullptr) return entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    EXPECT_TRUE(GetAce(dacl, i, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // A SID that can't be turned into text shows as "?".
    entries.push_back({win::sid_to_string(reinterpret_cast<PSID>(&allowed->SidStart)).value_or("?"), allowed->Mask,
                       allowed->Header.AceFlags});
  }
  return entries;
}

// For both folder descriptors, Windows' own SDDL conversion must give the rules parse_sddl reads,
// owner S-1-5-18 and a protected DACL.
TEST(SddlOnWindowsTest, OurReaderAgreesWithWindows) {
  for (auto sddl : {kDataFolderSddl, kLogsFolderSddl}) {
    std::wstring wide(sddl.begin(), sddl.end());
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(wide.c_str(), SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(dacl_entries_of(sd), *parse_sddl(sddl)) << sddl;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    EXPECT_EQ(win::sid_to_string(owner), "S-1-5-18");
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    // Frees the descriptor that the conversion allocated.
    LocalFree(sd);
  }
}

// Formats the rules for the printed notes, one bracketed account, mask and flags per rule.
std::string rules_text(const std::vector<AccessEntry>& entries) {
  std::string out;
  for (const auto& e : entries)
    out += " (" + short_user_sid(e.account) + " " + hex_code(e.mask) + " " + std::to_string(e.flags) + ")";
  return out;
}

// A second create_dir_secured must fail with AlreadyExists, and the read-back must match the
// descriptor. Under Wine a mismatch is printed, the folder is skipped, and the test ends skipped;
// a path under a missing folder reads as not existing.
TEST(SecuredFoldersOnWindowsTest, AFolderMadeWithTheDescriptorReadsBackAsOurs) {
  TempDir dir;
  win::WinFolderSystem system;
  bool wine_dropped_it = false;
  for (auto sddl : {kDataFolderSddl, kLogsFolderSddl}) {
    auto path = dir.path() / (sddl == kDataFolderSddl ? "data" : "logs");
    auto made = system.create_dir_secured(path, sddl);
    if (!made && needs_system(made.error())) GTEST_SKIP() << "making a folder owned by SYSTEM needs SYSTEM";
    ASSERT_TRUE(made) << made.error().to_string();
    auto security = system.read_owner_and_dacl(path);
    ASSERT_TRUE(security);
    EXPECT_TRUE(security->exists);
    EXPECT_FALSE(security->reparse_point);
    EXPECT_EQ(system.create_dir_secured(path, sddl).error().kind(), IoErrorKind::AlreadyExists);
    auto mismatch = folder_security_mismatch(*security, *parse_sddl(sddl));
    if (mismatch && running_under_wine()) {
      // Wine makes the folder but keeps nothing of its descriptor.
      std::cout << "[ folders ] Wine read back owner " << short_user_sid(security->owner.value_or("none"))
                << ", protected " << security->is_protected << ", rules" << rules_text(security->entries) << ": "
                << *mismatch << "\n";
      wine_dropped_it = true;
      continue;
    }
    EXPECT_EQ(mismatch, std::nullopt);
  }
  auto missing = system.read_owner_and_dacl(dir.path() / "missing" / "deeper");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  if (wine_dropped_it) GTEST_SKIP() << "Wine does not keep the descriptor a folder is made with";
}

// Wine makes a folder with a descriptor but reads it back with its own
// default owner and rules. On Wine only, this stands in for the read-back of
// the folders that it made itself; everything else is the real calls.
class WineGapFiller final : public FolderSystem {
 public:
  // Under Wine only, and only for folders this object made and still tracks, the owner, protection
  // and rules read back are replaced with what the descriptor asked for.
  IoResult<FolderSecurity> read_owner_and_dacl(const fs::path& path) const override {
    auto security = real_.read_owner_and_dacl(path);
    std::lock_guard lock(mutex_);
    if (security && security->exists && running_under_wine() && made_.count(path)) {
      security->owner = std::string(kSystemSid);
      security->is_protected = true;
      security->entries = *parse_sddl(made_.at(path));
    }
    return security;
  }
  IoResult<void> create_dir_secured(const fs::path& p, std::string_view sddl) const override {
    auto r = real_.create_dir_secured(p, sddl);
    std::lock_guard lock(mutex_);
    // Only a successful create is remembered.
    if (r) made_[p] = std::string(sddl);
    return r;
  }
  IoResult<void> move_no_replace(const fs::path& a, const fs::path& b) const override {
    auto r = real_.move_no_replace(a, b);
    std::lock_guard lock(mutex_);
    // A moved folder is no longer at the path it was made at, so its entry is dropped.
    if (r) made_.erase(a);
    return r;
  }
  bool name_is_free(const fs::path& p) const override { return real_.name_is_free(p); }
  // A folder that the test replaced behind the filler's back.
  void forget(const fs::path& p) {
    std::lock_guard lock(mutex_);
    made_.erase(p);
  }

 private:
  win::WinFolderSystem real_;
  mutable std::mutex mutex_;
  // Guarded by mutex_ and mutable, so the const overrides can update it.
  mutable std::map<fs::path, std::string> made_;
};

// The first call makes both folders and the second finds them ours. Each round replaces logs with
// a folder made with default security and a planted file, and the next call moves it whole to
// logs.untrusted-<seconds>. The second round in the same second adds -1.
TEST(SecuredFoldersOnWindowsTest, TheServicesFoldersAreMadeKeptAndReclaimed) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>(std::chrono::seconds(1'700'000'000));
  auto system = std::make_shared<WineGapFiller>();
  SecuredFolders folders(system, system_sleep, clock);
  auto data = dir.path() / "Hoplark";

  auto made = folders.make_service_folders_safe(data);
  if (!made && needs_system(made.error())) GTEST_SKIP() << "making a folder owned by SYSTEM needs SYSTEM";
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(*made, (std::vector<std::string>{"data folder: made", "logs folder: made"}));
  auto kept = folders.make_service_folders_safe(data);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(*kept, (std::vector<std::string>{"data folder: ours", "logs folder: ours"}));

  // A folder that somebody else made is moved aside whole, twice in one second.
  for (const char* aside : {"logs.untrusted-1700000000", "logs.untrusted-1700000000-1"}) {
    ASSERT_TRUE(RemoveDirectoryW((data / "logs").c_str()));
    // Without forget, the filler would still vouch for the replacement folder under Wine.
    system->forget(data / "logs");
    ASSERT_TRUE(CreateDirectoryW((data / "logs").c_str(), nullptr));
    write_file(data / "logs" / "planted.txt", "x");
    auto reclaimed = folders.make_service_folders_safe(data);
    ASSERT_TRUE(reclaimed) << reclaimed.error().to_string();
    ASSERT_EQ(reclaimed->size(), 2u);
    EXPECT_EQ((*reclaimed)[0], "data folder: ours");
    EXPECT_TRUE((*reclaimed)[1].starts_with("logs folder: set aside (")) << (*reclaimed)[1];
    EXPECT_TRUE((*reclaimed)[1].ends_with(") and made")) << (*reclaimed)[1];
    std::cout << "[ folders ] " << (*reclaimed)[1] << "\n";
    EXPECT_EQ(read_file(data / aside / "planted.txt"), "x");
    EXPECT_FALSE(fs::exists(data / "logs" / "planted.txt"));
    (void)RemoveDirectoryW((data / "logs").c_str());
    ASSERT_TRUE(folders.make_service_folders_safe(data));
  }
}

// A directory link at the data path reads as a reparse point and is set aside as itself. The link
// moves to Hoplark.untrusted-<seconds>, the target keeps its file, and a real folder is made in
// its place.
TEST(SecuredFoldersOnWindowsTest, ALinkIsMovedAsItselfNeverEntered) {
  TempDir dir;
  auto target = dir.path() / "elsewhere";
  fs::create_directories(target);
  write_file(target / "keep.txt", "kept");
  auto link = dir.path() / "Hoplark";
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system made no folder link (" << GetLastError() << ")";
  }
  if (!links_are_reparse_points(link)) GTEST_SKIP() << "this system does not report its links as reparse points";
  win::WinFolderSystem system;
  auto security = system.read_owner_and_dacl(link);
  ASSERT_TRUE(security);
  EXPECT_TRUE(security->reparse_point);
  EXPECT_EQ(folder_security_mismatch(*security, *parse_sddl(kDataFolderSddl)), "a junction or link");

  auto clock = std::make_shared<ManualClock>(std::chrono::seconds(1'700'000'000));
  SecuredFolders folders(std::make_shared<WineGapFiller>(), system_sleep, clock);
  auto notes = folders.make_folder_safe(link, "data folder", kDataFolderSddl);
  if (!notes && needs_system(notes.error())) GTEST_SKIP() << "making a folder owned by SYSTEM needs SYSTEM";
  ASSERT_TRUE(notes) << notes.error().to_string();
  EXPECT_EQ(*notes, std::vector<std::string>{"data folder: set aside (a junction or link) and made"});
  EXPECT_EQ(names_in(target), std::vector<std::string>{"keep.txt"});  // the target was never entered
  EXPECT_TRUE(fs::is_symlink(dir.path() / "Hoplark.untrusted-1700000000"));
  EXPECT_FALSE(fs::is_symlink(link));
}

// write_file_atomic adds a newline to the content, and the leftover .writing file is gone
// afterwards.
TEST(WriteFileAtomicOnWindowsTest, ReplacesTheFileAndItsLeftovers) {
  TempDir dir;
  auto path = dir.path() / "pair.txt";
  write_file(dir.path() / "pair.txt.writing", "left over");
  write_file(path, "old");
  ASSERT_TRUE(write_file_atomic(path, "hoplark://pair?k=x"));
  EXPECT_EQ(read_file(path), "hoplark://pair?k=x\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pair.txt"});
}

// What a pipe client's thread may not do, seen from inside the impersonation.
Result<PipeCaller> read_and_try_the_records() {
  // Runs on the impersonating thread. Each failure text is one the test rules out, so reaching
  // read_pipe_caller means the mark was set and the records were refused without being touched.
  if (!acting_as_pipe_client()) return fail("the thread was not marked");
  TempDir dir;
  SystemRecords records(Records(dir.path(), system_sealer()));
  auto got = records.put("host-key", "k");
  if (got || got.error().kind() != IoErrorKind::PermissionDenied) return fail("the records were not refused");
  if (!names_in(dir.path()).empty()) return fail("the records were touched");
  return win::read_pipe_caller();
}

// The server reads the client's byte before impersonating it, since Windows requires the server to
// have read from the pipe. Whether the caller can be read depends on the system; afterwards the
// mark is cleared and the thread has no token.
TEST(PipeClientTest, TheThreadIsMarkedOnlyWhileItActsAsTheClient) {
  std::wstring name = L"\\\\.\\pipe\\Hoplark.Test." + std::to_wstring(GetCurrentProcessId());
  Handle server(
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr));
  ASSERT_NE(server.h, INVALID_HANDLE_VALUE);
  Handle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(client.h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  char byte = 'x';
  ASSERT_TRUE(WriteFile(client.h, &byte, 1, &n, nullptr));
  ASSERT_TRUE(ReadFile(server.h, &byte, 1, &n, nullptr));

  auto caller = win::as_pipe_client(server.h, read_and_try_the_records);
  if (caller) {
    std::cout << "[ pipe ] the client reads as " << short_user_sid(caller->user_sid) << ", session "
              << caller->session_id << ", elevated " << caller->elevated << ", administrator " << caller->administrator
              << "\n";
    EXPECT_TRUE(caller->user_sid.starts_with("S-1-"));
  } else {
    std::cout << "[ pipe ] reading the client gave: " << caller.error().to_string() << "\n";
    EXPECT_NE(caller.error().to_string(), "the thread was not marked");
    EXPECT_NE(caller.error().to_string(), "the records were not refused");
    EXPECT_NE(caller.error().to_string(), "the records were touched");
  }
  EXPECT_FALSE(acting_as_pipe_client());
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));  // reverted

  // A handle that is not a pipe: refused, and the mark is gone again.
  auto refused = win::as_pipe_client(GetCurrentProcess());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("ImpersonateNamedPipeClient failed (0x"))
      << refused.error().to_string();
  EXPECT_FALSE(acting_as_pipe_client());
}

// The elevation read from the process handle must match the one read by process id. A process id
// that is not expected to exist fails at OpenProcess, and the probe's foreground answer is only
// called, not checked.
TEST(ElevationOnWindowsTest, ThisProcessTokenReads) {
  auto self = win::token_is_elevated(GetCurrentProcess());
  ASSERT_TRUE(self) << self.error();
  auto by_pid = win::open_process_token_elevation(GetCurrentProcessId());
  ASSERT_TRUE(by_pid) << by_pid.error();
  EXPECT_EQ(*self, *by_pid);
  auto none = win::open_process_token_elevation(0xFFFFFFF0u);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().to_string().starts_with("OpenProcess failed (0x8007")) << none.error().to_string();
  LogLines log;
  ElevationProbe probe(log.sink());
  EXPECT_EQ(probe.self_elevated(), *self);
  (void)probe.foreground_is_elevated();
}

// Both known folders end in Hoplark. LOCALAPPDATA is saved, cleared and restored before any
// assertion can stop the test, and it stays unset if it was unset before.
TEST(KnownFoldersTest, DataAndUserFolders) {
  auto data = win::program_data_dir();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->filename(), L"Hoplark");
  auto user = local_app_data_dir();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->filename(), L"Hoplark");
  // An environment value holds at most 32767 characters, so this buffer fits any value and its
  // terminator.
  std::vector<wchar_t> saved(32768);
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", saved.data(), static_cast<DWORD>(saved.size()));
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  auto unset = local_app_data_dir();
  SetEnvironmentVariableW(L"LOCALAPPDATA", n > 0 ? saved.data() : nullptr);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(unset.error().message(), "LOCALAPPDATA is not set");
}

// A file link at a record's name is not followed: the read fails with 1920, and the link's target
// keeps its content.
TEST(WinFilesTest, ALinkAtARecordsNameIsNotFollowed) {
  TempDir dir;
  auto outside = dir.path() / "outside.txt";
  write_file(outside, "not the store's");
  auto link = dir.path() / "settings.json";
  if (!CreateSymbolicLinkW(link.c_str(), outside.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "this system made no file link (" << GetLastError() << ")";
  }
  if (!links_are_reparse_points(link)) GTEST_SKIP() << "this system does not report its links as reparse points";
  Records records(dir.path(), system_sealer());
  auto read = records.read(link);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().windows_code(), 1920u);
  EXPECT_EQ(read_file(outside), "not the store's");
}

}  // namespace
}  // namespace hoplark::host
