#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

std::unexpected<IoError> errno_error() { return std::unexpected(IoError::from_errno(errno)); }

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

// Empties the directory open at `fd` and removes `name` from `parent`. A
// link is unlinked, never entered: the opens refuse to follow one, also
// when a directory was swapped for a link after it was looked at.
IoResult<void> remove_below(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(parent, name.c_str(), 0) != 0) return errno_error();
      return {};
    }
    return errno_error();
  }
  int keep = ::dup(fd);
  if (keep < 0) {
    ::close(fd);
    return errno_error();
  }
  Fd dir(keep);
  auto names = names_in(fd);
  if (!names) return std::unexpected(names.error());
  for (const auto& child : *names) {
    struct stat st{};
    if (::fstatat(dir.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error();
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_below(dir.get(), child); !r) return r;
    } else if (::unlinkat(dir.get(), child.c_str(), 0) != 0) {
      return errno_error();
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return errno_error();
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
    struct stat st{};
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

std::unique_ptr<ForgetFileSystem> system_forget_file_system() { return std::make_unique<PosixForgetFileSystem>(); }

}  // namespace hoplark::host
