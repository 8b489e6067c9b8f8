/*
 * Implements the file operations on Windows through Win32 calls, turning each failure into an
 * IoError built from the thread's last error code. AppendFile keeps its kernel handle as an
 * integer, with INVALID_HANDLE_VALUE meaning closed. Moving one hands the handle over and leaves
 * the source closed, so the handle is closed once. The free functions rename with replacement,
 * create a chain of folders parents first, and convert file names between UTF-16 and UTF-8 through
 * the win helpers.
 */
#include <windows.h>

#include <string>

#include "base/files.h"
#include "base/utf8.h"
#include "base/win/handles.h"

namespace hoplark {

namespace {
// Must be called straight after the failing call, before anything else can overwrite the thread's
// last error.
IoError last_error() {
  return IoError::from_windows(GetLastError());
}
HANDLE as_handle(std::intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}
}  // namespace

// OPEN_ALWAYS creates a missing file and opens an existing one without truncating it. With
// FILE_APPEND_DATA as the only write right, every write lands at the current end of file.
IoResult<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  // Shared for reading, writing and deleting: readers may hold the log, and
  // other processes of ours may append to it too.
  HANDLE h =
      CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return AppendFile(reinterpret_cast<std::intptr_t>(h));
}

AppendFile::AppendFile(AppendFile&& o) noexcept
    : handle_(std::exchange(o.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))) {}
AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    // Closes whatever this object holds before taking the other's handle. The self-move check
    // keeps it from closing its own handle.
    close();
    handle_ = std::exchange(o.handle_, reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE));
  }
  return *this;
}
AppendFile::~AppendFile() {
  close();
}

// Calling again does nothing, since the handle is set to INVALID_HANDLE_VALUE after closing. A
// CloseHandle failure is not reported.
void AppendFile::close() {
  if (as_handle(handle_) != INVALID_HANDLE_VALUE) CloseHandle(as_handle(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

// Gives the size of the file itself, so it includes data appended through other handles sharing
// the file.
IoResult<std::uint64_t> AppendFile::length() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

IoResult<void> AppendFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Chunks are at most 2^30 bytes so the count fits a DWORD. For example, 3 GiB takes three
    // calls.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(last_error());
    }
    // WriteFile may write fewer bytes than asked. Only the written prefix is dropped, and the loop
    // sends the rest.
    bytes.remove_prefix(written);
  }
  return {};
}

IoResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_REPLACE_EXISTING overwrites an existing file at `to` instead of failing.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::unexpected(last_error());
  return {};
}

IoResult<void> create_folders(const std::filesystem::path& path) {
  // An empty path needs no folder and counts as success, which also ends the recursion on relative
  // paths.
  if (path.empty()) return {};
  DWORD attrs = GetFileAttributesW(path.c_str());
  // An existing folder ends the walk upward at once.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  auto parent = path.parent_path();
  // The `parent != path` test stops at a root such as C:\, whose parent is itself.
  if (!parent.empty() && parent != path) {
    if (auto r = create_folders(parent); !r) return r;
  }
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    DWORD err = GetLastError();
    // ERROR_ALREADY_EXISTS is accepted, covering a folder made by someone else between the
    // attribute check and this call.
    if (err != ERROR_ALREADY_EXISTS) return std::unexpected(IoError::from_windows(err));
  }
  return {};
}

std::string file_name_text(const std::filesystem::path& path) {
  // Only the last component is converted, and an unpaired surrogate becomes U+FFFD instead of
  // failing.
  return win::utf8_of_lossy(path.filename().native());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // Invalid UTF-8 is repaired to U+FFFD first, so this conversion cannot fail.
  return std::filesystem::path(win::wide_of(text));
}

}  // namespace hoplark
