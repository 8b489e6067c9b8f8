// The Linux file layer and sealer stand-in, and the crash-safety of the
// records store against a writer killed at random moments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "files/posix/errno_codes.h"
#include "host_testing/store_fakes.h"
#include "state/posix/sealer.h"
#include "state/records.h"

namespace hoplark::host {
namespace {

using namespace host_testing;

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

TEST(CrashSafetyTest, AWriterKilledAtRandomLeavesEveryRecordOldOrNew) {
  // Killing a process tests the write protocol, not the disk: memory-backed
  // files keep 200 trials quick where fsync would cost most of the time.
  TempDir dir(fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  auto folder = dir.path() / "records";
  auto sealer = std::make_shared<FileKeySealer>(dir.path() / "sealing.key");
  Records records(folder, sealer);
  const std::vector<std::string> names = {"host-key", "phones", "settings"};

  // Two versions of each record, different in every byte position and in
  // length, made before any fork so that a writer spends its time writing.
  std::vector<std::array<std::string, 2>> contents(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t v = 0; v < 2; ++v) {
      auto& c = contents[i][v];
      c.resize(256 * 1024 + i * 1000 + v * 7);
      for (std::size_t k = 0; k < c.size(); ++k) c[k] = static_cast<char>(k * 31 + v * 97 + i + 1);
    }
  }
  auto write = [&](std::size_t i, int version) {
    const auto& bytes = contents[i][version];
    return i == 2 ? records.write_atomic(*records.record_path("settings", "json"), bytes)
                  : records.write_sealed(names[i], bytes);
  };
  auto read = [&](std::size_t i) {
    return i == 2 ? records.read(*records.record_path("settings", "json")) : records.read_sealed(names[i]);
  };

  // A child process that writes `version` to every record in turn. It says
  // when it starts, so that the kill is timed from its writes and not from
  // the fork (slow under the address sanitizer); asked to, it says how long
  // its writes took.
  struct Writer {
    pid_t pid = -1;
    int report = -1;
  };
  auto start_writer = [&](int version, bool report) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return Writer{};
    pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      char go = 1;
      (void)!::write(pipe_fds[1], &go, 1);
      auto t0 = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < names.size(); ++i) (void)write(i, version);
      if (report) {
        std::int64_t us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        (void)!::write(pipe_fds[1], &us, sizeof us);
      }
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char go = 0;
    if (child > 0) (void)!::read(pipe_fds[0], &go, 1);
    if (report) return Writer{child, pipe_fds[0]};
    ::close(pipe_fds[0]);
    return Writer{child, -1};
  };

  std::vector<int> on_disk(names.size(), 0);
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(write(i, 0));

  // How long a child's writes take, to spread the kills over them.
  std::vector<std::int64_t> spans;
  int status = 0;
  for (int round = 0; round < 3; ++round) {
    int version = 1 - on_disk[0];
    auto w = start_writer(version, true);
    ASSERT_GT(w.pid, 0);
    std::int64_t us = 0;
    ASSERT_EQ(::read(w.report, &us, sizeof us), static_cast<ssize_t>(sizeof us));
    ::close(w.report);
    ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);
    spans.push_back(us);
    std::fill(on_disk.begin(), on_disk.end(), version);
  }
  std::sort(spans.begin(), spans.end());
  const auto span = spans[1];
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> when(0, span * 6 / 5 + 1);

  const std::set<std::string> allowed = {"host-key.dpapi",      "host-key.dpapi.saving", "phones.dpapi",
                                         "phones.dpapi.saving", "settings.json",         "settings.json.saving"};
  std::map<std::string, int> outcomes;
  int killed_within_a_write = 0;  // a side file was left behind
  constexpr int kTrials = 200;
  for (int trial = 0; trial < kTrials; ++trial) {
    // The new version differs from what each record holds now.
    std::vector<int> before = on_disk;
    auto w = start_writer(1 - on_disk[0], false);
    ASSERT_GT(w.pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    ::kill(w.pid, SIGKILL);
    ASSERT_EQ(::waitpid(w.pid, &status, 0), w.pid);

    std::string outcome;
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto plain = read(i);
      ASSERT_TRUE(plain && *plain) << "trial " << trial << ": " << names[i];
      bool is_old = **plain == contents[i][before[i]];
      bool is_new = **plain == contents[i][1 - before[0]];
      ASSERT_TRUE(is_old || is_new) << "trial " << trial << ": " << names[i] << " is torn";
      if (!is_old) on_disk[i] = 1 - before[0];
      outcome += is_old ? 'o' : 'N';
    }
    ++outcomes[outcome];
    // Nothing but the records and their own side files: no side file stands
    // in for a record, and nothing else was made.
    for (const auto& name : names_in(folder)) {
      ASSERT_TRUE(allowed.count(name)) << "trial " << trial << ": " << name;
      if (name.ends_with(".saving")) ++killed_within_a_write;
    }
    // Records that were not reached keep the old version, so the next trial
    // writes the other one to all of them only when they agree again.
    if (on_disk != std::vector<int>(names.size(), on_disk[0])) {
      for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(write(i, on_disk[0]));
      std::fill(on_disk.begin(), on_disk.end(), on_disk[0]);
    }
  }
  // A leftover side file is reused and gone after the next write.
  for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(write(i, 0));
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"host-key.dpapi", "phones.dpapi", "settings.json"}));

  std::string spread;
  for (const auto& [o, n] : outcomes) spread += " " + o + ":" + std::to_string(n);
  std::cout << "[ outcomes ] host-key, phones, settings (o old, N new), kills over " << span << " us:" << spread
            << "; killed between a side file's creation and its move " << killed_within_a_write << " times\n";
}

}  // namespace
}  // namespace hoplark::host
