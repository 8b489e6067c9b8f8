// The Windows file layer: CreateFileW, FlushFileBuffers and MoveFileExW.
// Record files are opened with FILE_FLAG_OPEN_REPARSE_POINT and refused when
// they turn out to be a reparse point, so no link at a record's name is ever
// followed.
#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/win/handles.h"
#include "files/file_layer.h"

namespace hoplark::host {

namespace {

namespace fs = std::filesystem;
using hoplark::win::OwnedHandle;

// What a read or write meeting a link fails with.
constexpr DWORD kLinkRefused = ERROR_CANT_ACCESS_FILE;

// Reads the thread's last error, so it has to run straight after the failed call, before any other
// call can overwrite that error.
std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_windows(GetLastError()));
}

// A failed information query counts as not a reparse point, so the caller goes on with the handle
// it opened.
bool is_reparse_point(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

class WinWriter final : public FileWriter {
 public:
  explicit WinWriter(HANDLE h) : h_(h) {}

  IoResult<void> write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // WriteFile takes a DWORD count, so the bytes go in pieces of at most 1 GiB (1 << 30): 2.5
      // GiB is sent as 1, 1 and 0.5 GiB. WriteFile may write fewer bytes than asked, so only the
      // reported count is dropped and the loop sends the rest.
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(h_.get(), bytes.data(), chunk, &written, nullptr)) return last_error();
      bytes.remove_prefix(written);
    }
    return {};
  }

  IoResult<void> flush() override {
    if (!FlushFileBuffers(h_.get())) return last_error();
    return {};
  }

  // Releases the handle before the writer is destroyed, so a failed close can still be reported to
  // the caller.
  IoResult<void> close() override {
    if (!h_.reset()) return last_error();
    return {};
  }

 private:
  OwnedHandle h_;
};

class WinFiles final : public FileLayer {
 public:
  IoResult<std::string> read_all(const fs::path& path) const override {
    // The handle is to the name itself, not to where a link there points, so a link is refused
    // rather than read through; the share flags let other handles read, write or delete the file
    // meanwhile.
    OwnedHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return last_error();
    if (is_reparse_point(h.get())) return std::unexpected(IoError::from_windows(kLinkRefused));
    std::string out;
    char buf[65536];
    // Reads 64 KiB at a time until ReadFile reports zero bytes, which marks the end of the file.
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return last_error();
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  IoResult<std::unique_ptr<FileWriter>> create(const fs::path& path, CreateMode mode) const override {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           mode == CreateMode::New ? CREATE_NEW : CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    // The handle goes into the writer before the link check, so when a link is refused the handle
    // is closed as the writer is dropped on return.
    auto writer = std::make_unique<WinWriter>(h);
    if (is_reparse_point(h)) return std::unexpected(IoError::from_windows(kLinkRefused));
    return std::unique_ptr<FileWriter>(std::move(writer));
  }

  IoResult<void> move(const fs::path& from, const fs::path& to, MoveMode mode) const override {
    // Without MOVEFILE_REPLACE_EXISTING the call fails when the target name exists, so the other
    // mode never replaces; MOVEFILE_WRITE_THROUGH makes it return only once the move is on disk.
    DWORD flags = mode == MoveMode::Replace ? MOVEFILE_REPLACE_EXISTING : MOVEFILE_WRITE_THROUGH;
    if (!MoveFileExW(from.c_str(), to.c_str(), flags)) return last_error();
    return {};
  }

  IoResult<void> remove_file(const fs::path& path) const override {
    if (!DeleteFileW(path.c_str())) return last_error();
    return {};
  }

  // Only whether the name can be looked up matters: success means it exists, and a failed lookup's
  // error code says why not.
  IoResult<void> read_attributes(const fs::path& path) const override {
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return last_error();
    return {};
  }

  IoResult<void> create_folders(const fs::path& path) const override { return hoplark::create_folders(path); }
};

}  // namespace

// One shared instance, made on the first call; the static's initialization runs once even when
// threads reach it together.
std::shared_ptr<const FileLayer> system_files() {
  static const auto files = std::make_shared<const WinFiles>();
  return files;
}

}  // namespace hoplark::host
