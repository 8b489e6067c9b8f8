/*
 * Gives the Windows side of the folder helpers: SID text, the ProgramData and LocalAppData roots,
 * this executable's path, and WinFolderSystem's reads and changes of a folder's security.
 * read_owner_and_dacl opens the folder itself, with backup semantics and without following a link
 * at its name, then turns its owner and each access entry into text, masks and flags in a
 * FolderSecurity. create_dir_secured builds a descriptor from SDDL and creates the folder with it
 * in a single call. Most failures become an IoError with the Windows code, but a missing or
 * unreadable folder comes back as a FolderSecurity that records only that.
 */
#include "files/win/folders.h"

#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/win/handles.h"

namespace hoplark::host {

namespace win {

namespace fs = std::filesystem;
using hoplark::win::LocalMemory;
using hoplark::win::OwnedHandle;
using hoplark::win::utf8_of;
using hoplark::win::wide_of;

namespace {

std::unexpected<IoError> last_io_error() {
  return std::unexpected(IoError::from_windows(GetLastError()));
}

}  // namespace

// The text is held by LocalMemory as soon as it exists, so it is freed on both return paths; text
// that utf8_of cannot convert comes back as none.
std::optional<std::string> sid_to_string(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return std::nullopt;
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  LocalMemory owned(text);
  return utf8_of(text);
}

IoResult<fs::path> program_data_dir() {
  wchar_t* folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder);
  if (FAILED(hr)) {
    CoTaskMemFree(folder);
    auto code = static_cast<std::uint32_t>(hr);
    // An HRESULT whose high half is 0x8007 wraps a Win32 error in its low 16 bits, so that error
    // is reported: 0x80070005 becomes 5. Any other HRESULT is passed on whole.
    return std::unexpected(IoError::from_windows((code & 0xFFFF0000u) == 0x80070000u ? code & 0xFFFFu : code));
  }
  fs::path path(folder);
  CoTaskMemFree(folder);
  return path / L"Hoplark";
}

IoResult<FolderSecurity> WinFolderSystem::read_owner_and_dacl(const fs::path& path) const {
  FolderSecurity security;
  HANDLE h = CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A missing folder or parent is not an error: the FolderSecurity comes back as first made,
    // with nothing filled in.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return security;
    if (err == ERROR_ACCESS_DENIED) {
      security.exists = true;  // there, but not ours to read: it is set aside
      return security;
    }
    return std::unexpected(IoError::from_windows(err));
  }
  OwnedHandle handle(h);
  security.exists = true;

  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return last_io_error();
  security.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                             &dacl, nullptr, &descriptor);
  // The folder opened but its descriptor cannot be read: exists and reparse_point are set, while
  // owner, entries and is_protected stay as first made.
  if (rc == ERROR_ACCESS_DENIED) return security;
  if (rc != ERROR_SUCCESS) return std::unexpected(IoError::from_windows(rc));
  LocalMemory owned_descriptor(descriptor);

  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) return last_io_error();
  security.is_protected = (control & SE_DACL_PROTECTED) != 0;

  if (dacl == nullptr) {
    // A null DACL grants everyone everything.
    security.entries.push_back(AccessEntry{"S-1-1-0", 0x1F01FF, 0});
  } else {
    // Each ACE becomes exactly one AccessEntry, in DACL order, including those that cannot be read
    // or are not access-allowed, so nothing in the list is silently skipped.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace) || ace == nullptr) {
        security.entries.push_back(AccessEntry{"an entry that could not be read", 0, 0});
        continue;
      }
      auto* header = static_cast<ACE_HEADER*>(ace);
      // Only access-allowed entries have their SID read; 12 is sizeof(ACCESS_ALLOWED_ACE), the
      // least that holds the header, the mask and the SID's start. Other types, such as denials,
      // keep just their type number and flags.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || header->AceSize < 12) {
        security.entries.push_back(
            AccessEntry{fmt::format("an entry of type {}", header->AceType), 0, header->AceFlags});
        continue;
      }
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      auto account = sid_to_string(reinterpret_cast<PSID>(&allowed->SidStart));
      security.entries.push_back(
          AccessEntry{account.value_or("an account that could not be read"), allowed->Mask, header->AceFlags});
    }
  }
  security.owner = sid_to_string(owner);
  return security;
}

// The descriptor goes to CreateDirectoryW itself, so the folder carries these rules from the
// moment it exists; a malformed SDDL string fails before anything is created.
IoResult<void> WinFolderSystem::create_dir_secured(const fs::path& path, std::string_view sddl) const {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide_of(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return last_io_error();
  }
  LocalMemory owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  if (!CreateDirectoryW(path.c_str(), &attributes)) return last_io_error();
  return {};
}

IoResult<void> WinFolderSystem::move_no_replace(const fs::path& from, const fs::path& to) const {
  // Flags 0: an existing target makes the move fail, and without MOVEFILE_COPY_ALLOWED a move to
  // another volume fails rather than copying.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return last_io_error();
  return {};
}

// Free only when the lookup fails as not found; an existing name, or a failure for any other
// reason such as denied access, counts as taken.
bool WinFolderSystem::name_is_free(const fs::path& path) const {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

IoResult<std::string> exe_path_text() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(IoError::from_windows(GetLastError()));
    // A length equal to the buffer size means the path was cut short, so only a shorter one is
    // taken. The buffer doubles from MAX_PATH: 260, 520, and so on to 16640, then 33280, and a
    // path still cut short at 33280 ends with ERROR_INSUFFICIENT_BUFFER.
    if (length < buffer.size()) {
      auto text = utf8_of(std::wstring_view(buffer.data(), length));
      if (!text) return std::unexpected(IoError::with_message(IoErrorKind::InvalidData, "the exe's path is not text"));
      return *text;
    }
    // Cut short: a long path; try with more room.
    if (buffer.size() >= 32768) return std::unexpected(IoError::from_windows(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace win

IoResult<std::filesystem::path> local_app_data_dir() {
  // With no buffer, GetEnvironmentVariableW returns the size the value needs including its
  // terminator, so 0 means unset and 1 an empty value. For "C:\Data" n is 8; the second call
  // returns 7, the length without the terminator, and resize(7) drops it. A result of 0 or at
  // least n means the variable was removed or grew between the two calls.
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0);
  if (n <= 1) return std::unexpected(IoError::with_message(IoErrorKind::NotFound, "LOCALAPPDATA is not set"));
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), n);
  if (got == 0 || got >= n) {
    return std::unexpected(IoError::with_message(IoErrorKind::NotFound, "LOCALAPPDATA is not set"));
  }
  value.resize(got);
  return std::filesystem::path(value) / L"Hoplark";
}

}  // namespace hoplark::host
