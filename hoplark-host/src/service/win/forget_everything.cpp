#include <windows.h>
#include <winternl.h>

#include <iterator>
#include <vector>

#include "base/win/handles.h"
#include "files/win/folders.h"
#include "service/forget_everything.h"
#include "service/win/service_events.h"
#include "sessions/win/desktop.h"

namespace hoplark::host {

namespace {

using hoplark::win::OwnedHandle;

// The headers name this class only for a target newer than Windows 10's
// first release; its number is fixed (older systems refuse it).
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kRemoveAccess =
    DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE;

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_windows(GetLastError()));
}

// A file that another process holds open for a moment without sharing its
// deletion (the exiting service's log, a virus scan) refuses to be opened
// for deletion; the step is tried again a few times before it counts.
constexpr int kBusyTries = 10;
constexpr DWORD kBusyPauseMs = 100;

template <class Step>
auto retried_while_busy(Step step, bool also_not_empty = false) {
  for (int tries = 1;; ++tries) {
    auto done = step();
    if (done || tries == kBusyTries) return done;
    const auto& error = done.error();
    bool busy = is_sharing_violation(error) || (also_not_empty && error.windows_code() == ERROR_DIR_NOT_EMPTY);
    if (!busy) return done;
    Sleep(kBusyPauseMs);
  }
}

// Opens the name itself: a link or junction there is opened as itself.
IoResult<OwnedHandle> open_entry(const std::filesystem::path& path) {
  return retried_while_busy([&]() -> IoResult<OwnedHandle> {
    HANDLE h = CreateFileW(path.c_str(), kRemoveAccess, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    return OwnedHandle(h);
  });
}

// Opens `name` inside the open directory `parent`, relative to its handle:
// the parent's path is never looked up again, so a folder swapped for a
// junction above the entry cannot lead the removal elsewhere.
IoResult<OwnedHandle> open_below(HANDLE parent, std::wstring& name) {
  UNICODE_STRING text;
  text.Buffer = name.data();
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  return retried_while_busy([&]() -> IoResult<OwnedHandle> {
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    NTSTATUS status =
        NtCreateFile(&h, kRemoveAccess, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
                     FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
    if (status < 0) return std::unexpected(IoError::from_windows(RtlNtStatusToDosError(status)));
    return OwnedHandle(h);
  });
}

IoResult<FILE_ATTRIBUTE_TAG_INFO> tag_of(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return last_error();
  return info;
}

bool is_reparse(const FILE_ATTRIBUTE_TAG_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool is_directory(const FILE_ATTRIBUTE_TAG_INFO& info) {
  return (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The classic mark: the name stays, delete-pending, until every handle to
// the entry is closed, and until then its folder cannot go ("directory not
// empty"). A read-only mark is cleared first, as a delete through the shell
// would.
IoResult<void> mark_delete_pending(HANDLE h, const FILE_ATTRIBUTE_TAG_INFO& info) {
  if (info.FileAttributes & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (info.FileAttributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic)) return last_error();
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) return last_error();
  return {};
}

// Windows before 10 1709, a file system without POSIX deletion, and Wine
// refuse the extended class with one of these.
bool posix_delete_refused(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_CALL_NOT_IMPLEMENTED;
}

// Deletes the open entry. With POSIX semantics its name goes when this
// handle closes, even while another process still holds the file open
// (with deletion shared), so its folder can go right after. Where that is
// refused, the classic mark. Both are tried again while a child that
// another process still holds is pending.
IoResult<void> delete_through(HANDLE h, const FILE_ATTRIBUTE_TAG_INFO& info) {
  return retried_while_busy(
      [&]() -> IoResult<void> {
        FILE_DISPOSITION_INFO_EX posix{};
        posix.Flags = FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                      FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE;
        if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &posix, sizeof posix)) return {};
        if (DWORD error = GetLastError(); !posix_delete_refused(error))
          return std::unexpected(IoError::from_windows(error));
        return mark_delete_pending(h, info);
      },
      true);
}

IoResult<std::vector<std::wstring>> children_of(HANDLE dir) {
  std::vector<std::wstring> names;
  alignas(8) unsigned char buffer[16384];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(dir, kind, buffer, sizeof buffer)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) break;
      return last_error();
    }
    kind = FileIdBothDirectoryInfo;
    for (auto* p = buffer;;) {
      auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(p);
      std::wstring name(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(std::move(name));
      if (e->NextEntryOffset == 0) break;
      p += e->NextEntryOffset;
    }
  }
  return names;
}

// An open entry on the way down: its handle (none for the entry the
// caller opened), what it is, and the children not yet handled.
struct Level {
  OwnedHandle owned;
  HANDLE handle = nullptr;
  FILE_ATTRIBUTE_TAG_INFO info{};
  std::vector<std::wstring> left;
};

IoResult<Level> level_of(OwnedHandle owned, HANDLE h) {
  auto info = tag_of(h);
  if (!info) return std::unexpected(info.error());
  Level level{std::move(owned), h, *info, {}};
  if (is_directory(*info) && !is_reparse(*info)) {
    auto names = children_of(h);
    if (!names) return std::unexpected(names.error());
    // Handled from the back: reversed, they go in the listing's order.
    level.left.assign(std::make_move_iterator(names->rbegin()), std::make_move_iterator(names->rend()));
  }
  return level;
}

// Deletes the open entry; a real directory is emptied first, through
// handles opened below it. A link or junction at any depth is deleted as
// itself and never entered. The walk keeps its own stack of open folders,
// so a tree of any depth costs heap and handles, not the thread's stack;
// each child's handle closes (and the child goes) before its folder is
// deleted.
IoResult<void> remove_open(HANDLE h) {
  std::vector<Level> levels;
  auto first = level_of(OwnedHandle(), h);
  if (!first) return std::unexpected(first.error());
  levels.push_back(std::move(*first));
  while (!levels.empty()) {
    auto& top = levels.back();
    if (!top.left.empty()) {
      auto name = std::move(top.left.back());
      top.left.pop_back();
      auto child = open_below(top.handle, name);
      if (!child) return std::unexpected(child.error());
      HANDLE opened = child->get();
      auto below = level_of(std::move(*child), opened);
      if (!below) return std::unexpected(below.error());
      levels.push_back(std::move(*below));
      continue;
    }
    auto deleted = delete_through(top.handle, top.info);
    levels.pop_back();
    if (!deleted) return deleted;
  }
  return {};
}

IoResult<void> remove_path(const std::filesystem::path& path) {
  auto h = open_entry(path);
  if (!h) return std::unexpected(h.error());
  return remove_open(h->get());
}

class WinForgetFileSystem final : public ForgetFileSystem {
 public:
  IoResult<std::vector<ListedEntry>> list(const std::filesystem::path& folder) override {
    WIN32_FIND_DATAW data{};
    auto pattern = folder / L"*";
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return last_error();
    std::vector<ListedEntry> entries;
    for (;;) {
      std::wstring_view name(data.cFileName);
      if (name != L"." && name != L"..") entries.emplace_back(hoplark::win::utf8_of(name));
      if (!FindNextFileW(find, &data)) {
        if (GetLastError() != ERROR_NO_MORE_FILES) entries.emplace_back(last_error());
        break;
      }
    }
    FindClose(find);
    return entries;
  }
  IoResult<EntryKind> kind_of(const std::filesystem::path& path) override {
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    OwnedHandle owned(h);
    auto info = tag_of(h);
    if (!info) return std::unexpected(info.error());
    if (is_reparse(*info) && IsReparseTagNameSurrogate(info->ReparseTag))
      return is_directory(*info) ? EntryKind::DirectoryLink : EntryKind::FileLink;
    return is_directory(*info) ? EntryKind::Directory : EntryKind::File;
  }
  IoResult<void> remove_link(const std::filesystem::path& path, bool) override { return remove_path(path); }
  IoResult<void> remove_file(const std::filesystem::path& path) override { return remove_path(path); }
  IoResult<void> remove_tree(const std::filesystem::path& path) override { return remove_path(path); }
};

}  // namespace

std::unique_ptr<ForgetFileSystem> system_forget_file_system() {
  return std::make_unique<WinForgetFileSystem>();
}

int forget_everything() {
  if (!win::running_as_system()) return kForgetNotSystem;
  auto files = system_forget_file_system();
  ForgetInputs in{true, win::program_data_dir(), files.get(),
                  [](const std::string& text) { (void)win::report_event(win::EventKind::Error, text); }};
  return forget_everything_with(std::move(in));
}

}  // namespace hoplark::host
