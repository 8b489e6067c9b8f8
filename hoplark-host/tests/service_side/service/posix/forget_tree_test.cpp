// The clean-up over a real tree with symbolic links: nothing outside the
// tree is touched through a link at any depth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "service/forget_everything.h"
#include "service/forget_tree.h"

namespace hoplark::host {
namespace {

namespace fs = std::filesystem;

class ForgetTreeTest : public ::testing::Test {
 protected:
  // A test may leave the tree's folder unreadable, which the folder's own
  // removal could not go through.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(pd_ / "Hoplark", fs::perms::owner_all, ec);
  }
  static void write(const fs::path& p) { std::ofstream(p) << "data"; }
  int run(std::vector<std::string>& events) {
    auto files = system_forget_file_system();
    ForgetInputs in{true, pd_ / "Hoplark", files.get(), [&](const std::string& t) { events.push_back(t); }};
    return forget_everything_with(std::move(in));
  }

  ForgetTree tree_;
  const fs::path& pd_ = tree_.program_data;
  const fs::path& outside_ = tree_.outside;
};

TEST_F(ForgetTreeTest, RemovesOwnFoldersAndLinksButNothingTheyPointAt) {
  auto data = pd_ / "Hoplark";
  fs::create_directories(data / "logs" / "inner");
  write(data / "logs" / "service.log");
  write(data / "logs" / "inner" / "x");
  fs::create_directory_symlink(outside_, data / "logs" / "to-outside");
  fs::create_symlink(outside_ / "keep.txt", data / "file-link");
  fs::create_directories(pd_ / "Hoplark.untrusted-100");
  fs::create_directory_symlink(outside_ / "deep", pd_ / "Hoplark.untrusted-100" / "deeper");
  fs::create_directory_symlink(outside_, pd_ / "hoplark.untrusted-101-1");  // a link at the top level
  fs::create_directories(pd_ / "HoplarkOther");
  write(pd_ / "HoplarkOther" / "theirs.txt");
  fs::create_directories(pd_ / "Vendor");

  std::vector<std::string> events;
  EXPECT_EQ(run(events), kForgetDone);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(pd_ / "Hoplark.untrusted-100")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(pd_ / "hoplark.untrusted-101-1")));
  EXPECT_TRUE(fs::exists(pd_ / "HoplarkOther" / "theirs.txt"));
  EXPECT_TRUE(fs::exists(pd_ / "Vendor"));
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside_ / "deep" / "keep2.txt"));
}

// Runs `body` on a thread of its own mount namespace in which `folder` is a
// read-only mount of itself: there even root can neither empty it (its
// entries lie on a read-only mount) nor remove it (a mount point). The
// namespace is private, so nothing mounted in it reaches the machine's, and
// it goes, with its mount, when the thread ends. Why it could not be made,
// where it could not (no right to make a mount namespace).
std::optional<std::string> in_namespace_with_read_only(const fs::path& folder, const std::function<void()>& body) {
  std::optional<std::string> failed;
  std::thread thread([&] {
    auto fail_with = [&](const char* call) { failed = std::string(call) + ": " + std::strerror(errno); };
    if (::unshare(CLONE_NEWNS) != 0) return fail_with("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail_with("making / private");
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail_with("bind mount");
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return fail_with("making the bind mount read-only");
    body();
  });
  thread.join();
  return failed;
}

TEST_F(ForgetTreeTest, AFolderThatCannotBeEmptiedFailsAndTheOthersStillGo) {
  auto data = pd_ / "Hoplark";
  fs::create_directories(data / "locked");
  write(data / "locked" / "f");
  fs::create_directories(pd_ / "Hoplark.untrusted-7");

  std::vector<std::string> events;
  int code = -1;
  if (::geteuid() != 0) {
    fs::permissions(data / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    code = run(events);
    fs::permissions(data / "locked", fs::perms::owner_all);
  } else if (auto failed = in_namespace_with_read_only(data / "locked", [&] { code = run(events); })) {
    GTEST_SKIP() << "root empties a folder whatever its permissions, and no read-only mount could be made "
                 << "for it in a mount namespace of this test's own (" << *failed << ")";
  }
  EXPECT_EQ(code, kForgetFailed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("Hoplark's uninstall could not delete everything: " + data.string() + " ("))
      << events[0];
  EXPECT_FALSE(fs::exists(pd_ / "Hoplark.untrusted-7"));
  EXPECT_TRUE(fs::exists(data / "locked" / "f"));
}

// 20,000 nested folders, made relative to each other so no path grows long;
// the clean-up runs on a thread with a 256 KiB stack, which a walk that
// recursed once per folder would overflow many times over.
TEST_F(ForgetTreeTest, AFarDeeperTreeThanAStackHoldsIsRemoved) {
  auto data = pd_ / "Hoplark";
  fs::create_directories(data);
  constexpr int kDepth = 20'000;
  int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << i;
    if (i % 1000 == 0) {
      int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(file, 0);
      ::close(file);
      ASSERT_EQ(::symlinkat(outside_.c_str(), fd, "to-outside"), 0);
    }
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  ::close(fd);

  std::vector<std::string> events;
  struct Run {
    std::function<int()> body;
    int code = -1;
  } run_state{[&] { return run(events); }, -1};
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* p) -> void* {
                  auto* r = static_cast<Run*>(p);
                  r->code = r->body();
                  return nullptr;
                },
                &run_state),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);

  EXPECT_EQ(run_state.code, kForgetDone);
  EXPECT_TRUE(events.empty()) << events.front();
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_TRUE(fs::exists(outside_ / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside_ / "deep" / "keep2.txt"));
}

}  // namespace
}  // namespace hoplark::host
