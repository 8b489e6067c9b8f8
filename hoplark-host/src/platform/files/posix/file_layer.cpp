// The Linux file layer: POSIX files with Windows error codes, fsync for the
// flush, rename(2) and renameat2(RENAME_NOREPLACE) for the moves. Paths are
// opened with O_NOFOLLOW so that a symbolic link at a record's name is never
// followed.
#include "files/posix/errno_codes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "files/file_layer.h"

namespace hoplark::host {

std::optional<std::uint32_t> windows_code_of_errno(int err, ErrnoContext context) {
  switch (err) {
    case ENOENT:
      return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR:
      return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM:
    case EISDIR:
      return 5;  // ERROR_ACCESS_DENIED (Windows refuses a folder opened as a file so)
    case EBADF:
      return 6;  // ERROR_INVALID_HANDLE
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EMFILE:
    case ENFILE:
      return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EXDEV:
      return 17;  // ERROR_NOT_SAME_DEVICE
    case EROFS:
      return 19;  // ERROR_WRITE_PROTECT
    case EBUSY:
    case ETXTBSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case EEXIST:
      return context == ErrnoContext::Create ? 80 : 183;  // FILE_EXISTS / ALREADY_EXISTS
    case EINVAL:
      return 87;  // ERROR_INVALID_PARAMETER
    case ENOSPC:
    case EDQUOT:
      return 112;  // ERROR_DISK_FULL
    case ENOTEMPTY:
      return 145;  // ERROR_DIR_NOT_EMPTY
    case ENAMETOOLONG:
      return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EFBIG:
      return 223;  // ERROR_FILE_TOO_LARGE
    case EIO:
      return 1117;  // ERROR_IO_DEVICE
    // O_NOFOLLOW met a symbolic link: the file is not read or written
    // through it (ERROR_CANT_ACCESS_FILE, as the Windows layer reports).
    case ELOOP:
      return 1920;
    default:
      return std::nullopt;
  }
}

IoError io_error_of_errno(int err, ErrnoContext context) {
  if (auto code = windows_code_of_errno(err, context)) return IoError::from_windows(*code);
  return IoError::from_errno(err);
}

namespace {

namespace fs = std::filesystem;

std::unexpected<IoError> fail_errno(ErrnoContext context = ErrnoContext::Open) {
  return std::unexpected(io_error_of_errno(errno, context));
}

// Makes a rename durable: the folder that holds the name is flushed too.
IoResult<void> sync_folder_of(const fs::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) parent = ".";
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_errno();
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error_of_errno(err));
  return {};
}

class PosixWriter final : public FileWriter {
 public:
  explicit PosixWriter(int fd) : fd_(fd) {}
  ~PosixWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  IoResult<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  IoResult<void> flush() override {
    if (::fsync(fd_) != 0) return fail_errno();
    return {};
  }

  IoResult<void> close() override {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail_errno();
    return {};
  }

 private:
  int fd_;
};

class PosixFiles final : public FileLayer {
 public:
  IoResult<std::string> read_all(const fs::path& path) const override {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno();
    std::string out;
    char buf[65536];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return std::unexpected(io_error_of_errno(err));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  IoResult<std::unique_ptr<FileWriter>> create(const fs::path& path, CreateMode mode) const override {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (mode == CreateMode::New ? O_EXCL : O_TRUNC);
    // Records are the user's own: nobody else reads them.
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return fail_errno(ErrnoContext::Create);
    return std::unique_ptr<FileWriter>(std::make_unique<PosixWriter>(fd));
  }

  IoResult<void> move(const fs::path& from, const fs::path& to, MoveMode mode) const override {
    if (mode == MoveMode::Replace) {
      if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(ErrnoContext::Move);
      return {};
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return fail_errno(ErrnoContext::Move);
      // A file system without RENAME_NOREPLACE: a hard link never replaces,
      // and links the name itself, not what a symbolic link points to.
      if (::link(from.c_str(), to.c_str()) != 0) return fail_errno(ErrnoContext::Move);
      if (::unlink(from.c_str()) != 0) return fail_errno(ErrnoContext::Move);
    }
    return sync_folder_of(to);
  }

  IoResult<void> remove_file(const fs::path& path) const override {
    if (::unlink(path.c_str()) != 0) return fail_errno();
    return {};
  }

  IoResult<void> read_attributes(const fs::path& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fail_errno();
    return {};
  }

  IoResult<void> create_folders(const fs::path& path) const override {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(io_error_of_errno(ec.value(), ErrnoContext::Move));
    return {};
  }
};

}  // namespace

std::shared_ptr<const FileLayer> system_files() {
  static const auto files = std::make_shared<const PosixFiles>();
  return files;
}

}  // namespace hoplark::host
