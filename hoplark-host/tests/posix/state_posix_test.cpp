// The Linux file layer and sealer stand-in, and the crash-safety of the
// records store against a writer killed at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "posix/errno_codes.h"
#include "posix/state_sealer.h"
#include "state_records.h"
#include "store_fakes.h"

namespace hoplark::host {
namespace {

using namespace testing;

TEST(ErrnoCodesTest, TheRetryRulesSeeWindowsCodes) {
  struct Case {
    int err;
    ErrnoContext context;
    std::optional<std::uint32_t> code;
  };
  const Case cases[] = {
      {ENOENT, ErrnoContext::Open, 2},     {ENOTDIR, ErrnoContext::Open, 3},
      {EACCES, ErrnoContext::Open, 5},     {EPERM, ErrnoContext::Move, 5},
      {EISDIR, ErrnoContext::Open, 5},     {EBUSY, ErrnoContext::Move, 32},
      {ETXTBSY, ErrnoContext::Create, 32}, {EEXIST, ErrnoContext::Create, 80},
      {EEXIST, ErrnoContext::Move, 183},   {ENOSPC, ErrnoContext::Create, 112},
      {EROFS, ErrnoContext::Create, 19},   {ELOOP, ErrnoContext::Open, 1920},
      {EXDEV, ErrnoContext::Move, 17},     {ECONNRESET, ErrnoContext::Open, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_code_of_errno(c.err, c.context), c.code) << c.err;
  EXPECT_EQ(io_error_of_errno(EACCES).kind(), IoErrorKind::PermissionDenied);
  EXPECT_EQ(io_error_of_errno(EEXIST, ErrnoContext::Move).kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(io_error_of_errno(EBUSY).kind(), IoErrorKind::Uncategorized);
  EXPECT_TRUE(is_sharing_violation(io_error_of_errno(EBUSY)));
  // Without a Windows code the kind still follows errno.
  EXPECT_FALSE(io_error_of_errno(ECONNRESET).windows_code());
}

TEST(PosixFilesTest, LinksAtARecordsNameAreNeverFollowed) {
  TempDir dir;
  auto outside = dir.path() / "outside";
  write_file(outside, "not the store's");
  auto folder = dir.path() / "records";
  fs::create_directories(folder);
  Records records(folder, std::make_shared<FakeSealer>());

  // A record that is a link: not read through, and set aside as itself.
  fs::create_symlink(outside, folder / "settings.json");
  auto read = records.read(folder / "settings.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().windows_code(), 1920u);
  auto aside = records.set_aside("settings", "json");
  ASSERT_TRUE(aside);
  EXPECT_TRUE(fs::is_symlink(*aside));
  EXPECT_EQ(read_file(outside), "not the store's");

  // A side file that is a link: the write fails and the target is untouched.
  fs::create_symlink(outside, folder / "phones.dpapi.saving");
  auto written = records.write_atomic(folder / "phones.dpapi", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().windows_code(), 1920u);
  EXPECT_EQ(read_file(outside), "not the store's");
  EXPECT_FALSE(fs::exists(folder / "phones.dpapi"));
}

TEST(PosixFilesTest, MovesWithoutReplacingRefuseATakenName) {
  TempDir dir;
  auto files = system_files();
  write_file(dir.path() / "a", "a");
  write_file(dir.path() / "b", "b");
  auto r = files->move(dir.path() / "a", dir.path() / "b", MoveMode::NoReplaceWriteThrough);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().windows_code(), 183u);
  EXPECT_EQ(read_file(dir.path() / "b"), "b");
  ASSERT_TRUE(files->move(dir.path() / "a", dir.path() / "b", MoveMode::Replace));
  EXPECT_EQ(read_file(dir.path() / "b"), "a");
  auto created = files->create(dir.path() / "b", CreateMode::New);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().windows_code(), 80u);
}

TEST(FileKeySealerTest, SealsForTheKeyFilesOwnerOnly) {
  TempDir dir;
  auto key_file = dir.path() / "config" / "sealing.key";
  FileKeySealer sealer(key_file);
  auto sealed = sealer.seal("the host key");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_EQ(sealed->find("the host key"), std::string::npos);
  EXPECT_NE(*sealer.seal("the host key"), *sealed);  // a fresh nonce each time
  EXPECT_EQ(*sealer.open(*sealed), "the host key");
  EXPECT_EQ(*sealer.open(*sealer.seal("")), "");

  // Altered or cut blobs do not open.
  auto altered = *sealed;
  altered[altered.size() / 2] ^= 1;
  EXPECT_EQ(sealer.open(altered).error(), 0x8007000Du);
  EXPECT_EQ(sealer.open(sealed->substr(0, 10)).error(), 0x8007000Du);

  // Another user's key: never opens, while this user's sealing works.
  FileKeySealer other(dir.path() / "other.key");
  auto r = open_sealed(other, *sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "this user can never open it (0x8007000d)");
}

TEST(FileKeySealerTest, AKeyOthersMayReadIsRefused) {
  TempDir dir;
  auto key_file = dir.path() / "sealing.key";
  FileKeySealer sealer(key_file);
  auto sealed = *sealer.seal("x");
  fs::permissions(key_file, fs::perms::group_read, fs::perm_options::add);
  EXPECT_EQ(sealer.seal("x").error(), 0x80070005u);
  auto r = open_sealed(sealer, sealed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::Other);  // may work again once the file is mended
  EXPECT_EQ(r.error().message(),
            "it could not be opened (0x80070005), and sealing does not work for this user now: sealing failed "
            "(0x80070005)");
  fs::permissions(key_file, fs::perms::group_read, fs::perm_options::remove);
  EXPECT_EQ(*sealer.open(sealed), "x");
}

// The content of record `i` in version `v`: large enough that a write takes
// a while, and different in every byte position between versions.
std::string content(int record, int version) {
  std::string s(96 * 1024 + record * 1000 + (version % 5) * 7, '\0');
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char>(i * 31 + static_cast<std::size_t>(version) * 97 + 1);
  return s;
}

TEST(CrashSafetyTest, AWriterKilledAtRandomLeavesEveryRecordOldOrNew) {
  // Killing a process tests the write protocol, not the disk: memory-backed
  // files keep 200 trials quick where fsync would cost most of the time.
  TempDir dir(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  auto folder = dir.path() / "records";
  auto sealer = std::make_shared<FileKeySealer>(dir.path() / "sealing.key");
  Records records(folder, sealer);
  const std::vector<std::string> names = {"host-key", "phones", "settings"};
  auto write = [&](std::size_t i, int version) {
    auto bytes = content(static_cast<int>(i), version);
    return i == 2 ? records.write_atomic(*records.record_path("settings", "json"), bytes)
                  : records.write_sealed(names[i], bytes);
  };
  auto read = [&](std::size_t i) {
    return i == 2 ? records.read(*records.record_path("settings", "json")) : records.read_sealed(names[i]);
  };
  // A child process that writes `version` to every record in turn; it says
  // when it starts, so that the kill lands within the writes and not within
  // the fork (slow under the address sanitizer).
  auto start_writer = [&](int version) {
    int ready[2];
    if (::pipe(ready) != 0) return pid_t{-1};
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      char go = 1;
      (void)!::write(ready[1], &go, 1);
      for (std::size_t i = 0; i < names.size(); ++i) (void)write(i, version);
      ::_exit(0);
    }
    ::close(ready[1]);
    char go = 0;
    if (child > 0) (void)!::read(ready[0], &go, 1);
    ::close(ready[0]);
    return child;
  };

  std::vector<int> on_disk(names.size(), 0);
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(write(i, 0));

  // How long the writes take here, to spread the kills over them.
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(write(i, 1));
  auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::fill(on_disk.begin(), on_disk.end(), 1);
  int status = 0;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> when(0, span.count() * 6 / 5 + 1);

  const std::set<std::string> allowed = {"host-key.dpapi",      "host-key.dpapi.saving", "phones.dpapi",
                                         "phones.dpapi.saving", "settings.json",         "settings.json.saving"};
  std::map<std::string, int> outcomes;
  constexpr int kTrials = 200;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int version = trial + 2;
    pid_t child = start_writer(version);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    std::string outcome;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto plain = read(i);
      ASSERT_TRUE(plain && *plain) << "trial " << trial << ": " << names[i];
      bool is_old = **plain == content(static_cast<int>(i), on_disk[i]);
      bool is_new = **plain == content(static_cast<int>(i), version);
      ASSERT_TRUE(is_old || is_new) << "trial " << trial << ": " << names[i] << " is torn";
      if (is_new) on_disk[i] = version;
      outcome += is_new ? 'N' : 'o';
    }
    ++outcomes[outcome];
    // Nothing but the records and their own side files: no side file stands
    // in for a record, and nothing else was made.
    for (const auto& name : names_in(folder)) ASSERT_TRUE(allowed.count(name)) << "trial " << trial << ": " << name;
  }
  // A leftover side file is reused and gone after the next write.
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(write(i, 0));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"host-key.dpapi", "phones.dpapi", "settings.json"}));

  std::string spread;
  for (const auto& [o, n] : outcomes) spread += " " + o + ":" + std::to_string(n);
  std::cout << "[ outcomes ] host-key, phones, settings (o old, N new) over " << span.count() << " us:" << spread
            << "\n";
}

}  // namespace
}  // namespace hoplark::host
