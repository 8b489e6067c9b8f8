#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "service/forget_everything.h"
#include "service/tree_removal.h"

namespace hoplark::host {

namespace {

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

// An entry opened by the walk: a real directory's descriptor and identity,
// or, for anything else, nothing. A released directory keeps its identity,
// so that it is known again when it is reopened from below.
class OpenedEntry {
 public:
  OpenedEntry() = default;
  OpenedEntry(OpenedEntry&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), folder_(o.folder_), dev_(o.dev_), ino_(o.ino_) {}
  OpenedEntry& operator=(OpenedEntry&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      folder_ = o.folder_;
      dev_ = o.dev_;
      ino_ = o.ino_;
    }
    return *this;
  }
  ~OpenedEntry() { close(); }

  // Takes over `fd`, a directory opened without following a link.
  static IoResult<OpenedEntry> folder(int fd) {
    OpenedEntry entry;
    entry.fd_ = fd;
    entry.folder_ = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_error();
    entry.dev_ = st.st_dev;
    entry.ino_ = st.st_ino;
    return entry;
  }

  int fd() const { return fd_; }
  bool is_folder() const { return folder_; }
  bool same_as(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void take(int fd) {
    close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
  bool folder_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The walk's calls (service/tree_removal.h), relative to open directories:
// a path is never looked up again below the tree's parent.
class PosixTreeCalls {
 public:
  using Name = std::string;
  using Entry = OpenedEntry;

  IoResult<Entry> open(Entry& folder, const Name& name) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno_error();
    if (!S_ISDIR(st.st_mode)) return Entry();
    int fd = ::openat(folder.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Swapped for a link (or a file) since it was looked at.
      if (errno == ELOOP || errno == ENOTDIR) return Entry();
      return errno_error();
    }
    return Entry::folder(fd);
  }
  OpenedKind kind(const Entry& entry) { return entry.is_folder() ? OpenedKind::Folder : OpenedKind::Other; }
  // A folder is opened for reading here already; sharing is no matter on
  // this system.
  IoResult<void> allow_listing(Entry&) { return {}; }
  IoResult<std::vector<Name>> list(Entry& folder) {
    int listing = ::dup(folder.fd());
    if (listing < 0) return errno_error();
    return names_in(listing);
  }
  IoResult<void> remove(Entry& folder, const Name& name, Entry& entry) {
    bool directory = entry.is_folder();
    entry.close();
    if (::unlinkat(folder.fd(), name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) return errno_error();
    return {};
  }
  void release(Entry& folder) { folder.close(); }
  // Through "..", which only counts when it is still the folder that was
  // entered on the way down: a tree moved meanwhile ends the removal rather
  // than lead it elsewhere.
  IoResult<void> reopen(Entry& released, Entry& child) {
    int fd = ::openat(child.fd(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno_error();
    released.take(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno_error();
    if (!released.same_as(st)) {
      released.close();
      return std::unexpected(IoError::from_errno(ESTALE));
    }
    return {};
  }
  bool is_busy(const IoError&) { return false; }
  void pause() {}
};

// Descriptors kept open on the way down; deeper trees reopen a folder
// through ".." when it is needed again, so any depth stays within the
// process's descriptor limit.
constexpr std::size_t kOpenLevels = 32;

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
    int fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_error();
    auto parent = OpenedEntry::folder(fd);
    if (!parent) return std::unexpected(parent.error());
    PosixTreeCalls calls;
    return host::remove_tree(calls, *parent, path.filename().string(), RemovalLimits{1, kOpenLevels});
  }
};

}  // namespace

std::unique_ptr<ForgetFileSystem> system_forget_file_system() {
  return std::make_unique<PosixForgetFileSystem>();
}

}  // namespace hoplark::host
