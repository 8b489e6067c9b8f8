#include <windows.h>
#include <winternl.h>

#include <optional>
#include <vector>

#include "base/win/handles.h"
#include "files/win/folders.h"
#include "logon/win/desktop.h"
#include "service/forget_everything.h"
#include "service/tree_removal.h"
#include "service/win/delete_entry.h"
#include "service/win/service_events.h"

namespace hoplark::host {

namespace {

using hoplark::win::OwnedHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The rights to remove an entry: deleting it, and reading and clearing its
// attributes (a read-only mark). Sharing is checked against DELETE only,
// so a holder that shares writing and deleting but not reading lets the
// entry go. Listing a folder is reading its data, given only to a folder.
constexpr ACCESS_MASK kRemoveAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
constexpr ACCESS_MASK kListAccess = kRemoveAccess | FILE_LIST_DIRECTORY;

std::unexpected<IoError> last_error() {
  return std::unexpected(IoError::from_windows(GetLastError()));
}

// A folder opened by path, to open the tree below it relative to its
// handle.
IoResult<OwnedHandle> open_folder(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  return OwnedHandle(h);
}

// Opens `name` inside the open directory `parent`, relative to its handle:
// the parent's path is never looked up again, so a folder swapped for a
// junction above the entry cannot lead the removal elsewhere. With an empty
// name it opens `parent` itself again, with other rights.
IoResult<OwnedHandle> open_below(HANDLE parent, std::wstring name, ACCESS_MASK access, ULONG options) {
  UNICODE_STRING text;
  text.Buffer = name.empty() ? nullptr : name.data();
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS status = NtCreateFile(
      &h, access, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
      options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
  if (status < 0) return std::unexpected(IoError::from_windows(RtlNtStatusToDosError(status)));
  return OwnedHandle(h);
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

// An entry opened by the walk: its handle and what it is.
struct OpenedEntry {
  OwnedHandle handle;
  FILE_ATTRIBUTE_TAG_INFO info{};
};

// A file that another process holds open for a moment without sharing its
// deletion (the exiting service's log, a virus scan) refuses to be opened
// for deletion, and a folder whose child is still pending under the
// classic mark refuses to be deleted: both are tried again a few times.
constexpr int kBusyTries = 10;
constexpr DWORD kBusyPauseMs = 100;

// The walk's calls (service/tree_removal.h). Each entry is opened relative
// to its folder's handle: the path is never looked up again, so a folder
// swapped for a junction above the entry cannot lead the removal
// elsewhere. Handles are plentiful: every folder on the way down stays open.
class WinTreeCalls {
 public:
  using Name = std::wstring;
  using Entry = OpenedEntry;

  IoResult<Entry> open(Entry& folder, const Name& name) {
    auto h = open_below(folder.handle.get(), name, kRemoveAccess, 0);
    if (!h) return std::unexpected(h.error());
    auto info = tag_of(h->get());
    if (!info) return std::unexpected(info.error());
    return Entry{std::move(*h), *info};
  }
  OpenedKind kind(const Entry& entry) {
    return is_directory(entry.info) && !is_reparse(entry.info) ? OpenedKind::Folder : OpenedKind::Other;
  }
  // The same folder opened again through its own handle, now also to list
  // it; the handle for removal only is closed.
  IoResult<void> allow_listing(Entry& folder) {
    auto h = open_below(folder.handle.get(), L"", kListAccess, FILE_DIRECTORY_FILE);
    if (!h) return std::unexpected(h.error());
    folder.handle = std::move(*h);
    return {};
  }
  IoResult<std::vector<Name>> list(Entry& folder) { return children_of(folder.handle.get()); }
  // The entry goes as its handle closes.
  IoResult<void> remove(Entry&, const Name&, Entry& entry) {
    auto deleted = win::delete_open_entry(entry.handle.get(), entry.info.FileAttributes);
    if (deleted) entry.handle.reset();
    return deleted;
  }
  void release(Entry&) {}
  IoResult<void> reopen(Entry&, Entry&) { return std::unexpected(IoError::from_windows(ERROR_INVALID_FUNCTION)); }
  bool is_busy(const IoError& error) {
    return is_sharing_violation(error) || error.windows_code() == std::optional<std::uint32_t>(ERROR_DIR_NOT_EMPTY);
  }
  void pause() { Sleep(kBusyPauseMs); }
};

// Removes the entry at `path` as the walk does: a real directory with
// everything below it, anything else as itself.
IoResult<void> remove_path(const std::filesystem::path& path) {
  auto folder = open_folder(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  OpenedEntry parent{std::move(*folder), {}};
  WinTreeCalls calls;
  return host::remove_tree(calls, parent, path.filename().wstring(), RemovalLimits{kBusyTries});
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
