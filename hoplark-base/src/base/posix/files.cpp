/*
 * POSIX file operations behind the file layer. AppendFile wraps a descriptor opened for appending;
 * move construction and move assignment hand the descriptor over, and close releases it. Free
 * functions rename, create folders and convert between paths and UTF-8 text, returning errors as
 * IoError values built from errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/utf8.h"

namespace hoplark {

IoResult<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // O_APPEND puts every write at the file's end, O_CREAT makes a missing file with mode 0644 less
  // the umask, and O_CLOEXEC keeps the descriptor out of child processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return AppendFile(fd);
}

// The moved-from object gets -1, so its destructor closes nothing.
AppendFile::AppendFile(AppendFile&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}
AppendFile::~AppendFile() {
  close();
}

void AppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

IoResult<std::uint64_t> AppendFile::length() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> AppendFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may accept fewer bytes than asked, so the loop resumes from the rest; EINTR retries
    // the same range.
    auto n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // POSIX rename replaces an existing target in one step.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

IoResult<void> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  // Folders that already exist are not an error; only a real failure sets ec.
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

std::string file_name_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.filename().native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

}  // namespace hoplark
