#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <string>
#include <vector>

#include "service/forget_everything.h"

namespace hoplark::host {

namespace {

// A directory descriptor closed when dropped.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<IoError> errno_error() {
  return std::unexpected(IoError::from_errno(errno));
}

// The names in the directory open at `fd` (which the listing takes over).
IoResult<std::vector<std::string>> names_in(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (auto* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return names;
}

// A directory on the way down: its descriptor (closed, -1, once it is far
// enough above the bottom), its name in its parent, its identity, and the
// children not yet handled.
struct Level {
  int fd = -1;
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> left;
};

// Descriptors kept open on the way down; deeper trees reopen a folder
// through ".." when it is needed again, so any depth stays within the
// process's descriptor limit.
constexpr std::size_t kOpenLevels = 32;

void close_level(Level& level) {
  if (level.fd >= 0) ::close(level.fd);
  level.fd = -1;
}

// Opens `name` in `parent` as a directory, never through a link, with its
// children listed; the failure's errno (ELOOP or ENOTDIR when it is not a
// real directory).
std::expected<Level, int> enter(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Level level;
  level.fd = fd;
  level.name = name;
  struct stat st {};
  int listing = ::fstat(fd, &st) == 0 ? ::dup(fd) : -1;
  if (listing < 0) {
    int err = errno;
    close_level(level);
    return std::unexpected(err);
  }
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  // names_in closes `listing` and reports its own errno through the error.
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    int err = errno;
    ::close(listing);
    close_level(level);
    return std::unexpected(err);
  }
  errno = 0;
  while (auto* e = ::readdir(dir)) {
    std::string_view child(e->d_name);
    if (child != "." && child != "..") level.left.emplace_back(child);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) {
    close_level(level);
    return std::unexpected(err);
  }
  // Handled from the back: reversed, they go in the listing's order.
  std::reverse(level.left.begin(), level.left.end());
  return level;
}

// Reopens the folder above `child` through "..", which only counts when it
// is still the folder that was entered on the way down: a tree moved
// meanwhile ends the removal rather than lead it elsewhere.
IoResult<int> reopen_above(int child, const Level& above) {
  int fd = ::openat(child, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  if (st.st_dev != above.dev || st.st_ino != above.ino) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(ESTALE));
  }
  return fd;
}

// Empties the directory `name` in `parent` and removes it. A link is
// unlinked, never entered: the opens refuse to follow one, also when a
// directory was swapped for a link after it was looked at. The walk keeps
// its own stack of folders, so a tree of any depth costs heap, not the
// thread's stack.
IoResult<void> remove_below(int parent, const std::string& name) {
  std::vector<Level> levels;
  auto root = enter(parent, name);
  if (!root) {
    if (root.error() != ELOOP && root.error() != ENOTDIR) return std::unexpected(IoError::from_errno(root.error()));
    if (::unlinkat(parent, name.c_str(), 0) != 0) return errno_error();
    return {};
  }
  levels.push_back(std::move(*root));
  auto fail = [&](IoError error) -> IoResult<void> {
    for (auto& level : levels) close_level(level);
    return std::unexpected(std::move(error));
  };
  while (!levels.empty()) {
    auto& top = levels.back();
    if (!top.left.empty()) {
      auto child = std::move(top.left.back());
      top.left.pop_back();
      struct stat st {};
      if (::fstatat(top.fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(IoError::from_errno(errno));
      if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(top.fd, child.c_str(), 0) != 0) return fail(IoError::from_errno(errno));
        continue;
      }
      auto below = enter(top.fd, child);
      if (!below) {
        if (below.error() != ELOOP && below.error() != ENOTDIR) return fail(IoError::from_errno(below.error()));
        if (::unlinkat(top.fd, child.c_str(), 0) != 0) return fail(IoError::from_errno(errno));
        continue;
      }
      levels.push_back(std::move(*below));
      if (levels.size() > kOpenLevels) close_level(levels[levels.size() - 1 - kOpenLevels]);
      continue;
    }
    int above_fd = parent;
    if (levels.size() > 1) {
      auto& above = levels[levels.size() - 2];
      if (above.fd < 0) {
        auto reopened = reopen_above(top.fd, above);
        if (!reopened) return fail(reopened.error());
        above.fd = *reopened;
      }
      above_fd = above.fd;
    }
    close_level(top);
    if (::unlinkat(above_fd, top.name.c_str(), AT_REMOVEDIR) != 0) return fail(IoError::from_errno(errno));
    levels.pop_back();
  }
  return {};
}

class PosixForgetFileSystem final : public ForgetFileSystem {
 public:
  IoResult<std::vector<ListedEntry>> list(const std::filesystem::path& folder) override {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error();
    auto names = names_in(fd);
    if (!names) return std::unexpected(names.error());
    std::vector<ListedEntry> entries;
    for (auto& n : *names) entries.emplace_back(std::optional<std::string>(std::move(n)));
    return entries;
  }
  IoResult<EntryKind> kind_of(const std::filesystem::path& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno_error();
    if (S_ISLNK(st.st_mode)) return EntryKind::FileLink;  // a link here is never marked as a directory
    return S_ISDIR(st.st_mode) ? EntryKind::Directory : EntryKind::File;
  }
  IoResult<void> remove_link(const std::filesystem::path& path, bool marked_directory) override {
    if (::unlinkat(AT_FDCWD, path.c_str(), marked_directory ? AT_REMOVEDIR : 0) != 0) return errno_error();
    return {};
  }
  IoResult<void> remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return errno_error();
    return {};
  }
  IoResult<void> remove_tree(const std::filesystem::path& path) override {
    int parent = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return errno_error();
    Fd p(parent);
    return remove_below(p.get(), path.filename().string());
  }
};

}  // namespace

std::unique_ptr<ForgetFileSystem> system_forget_file_system() {
  return std::make_unique<PosixForgetFileSystem>();
}

}  // namespace hoplark::host
