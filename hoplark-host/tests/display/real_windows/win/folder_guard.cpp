#include "real_windows/win/folder_guard.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "base/win/handles.h"
#include "host_testing/folder_trust.h"

namespace hoplark::host::real {
namespace {

using hoplark::win::OwnedHandle;
using host_testing::Account;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Account account_of(PSID sid) {
  if (IsWellKnownSid(sid, WinLocalSystemSid)) return Account::System;
  if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) return Account::Administrators;
  if (IsWellKnownSid(sid, WinCreatorOwnerSid)) return Account::CreatorOwner;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return Account::Other;
  const bool installer = std::wstring_view(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  LocalFree(text);
  return installer ? Account::TrustedInstaller : Account::Other;
}

std::string account_name(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    std::wstring whole = domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return hoplark::win::utf8_of(whole).value_or("an account");
  }
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an account";
  std::string out = hoplark::win::utf8_of(text).value_or("an account");
  LocalFree(text);
  return out;
}

// The paths the walk reads are final drive forms, which the long form
// takes as they are, however deep.
std::wstring long_form(const std::string& path) {
  return L"\\\\?\\" + hoplark::win::wide_of(path);
}

// The owner, access list and kind of `path` itself (a link is read, not
// followed), as the decisions read them.
host_testing::FileSecurity security_of(const std::string& path) {
  host_testing::FileSecurity file;
  file.readable = false;
  OwnedHandle handle(CreateFileW(long_form(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return file;
  file.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  file.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                      nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return file;
  hoplark::win::LocalMemory owned(descriptor);
  if (owner == nullptr) return file;
  file.owner = account_of(owner);
  file.owner_name = account_name(owner);
  file.has_access_list = dacl != nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) return file;
    host_testing::AccessGrant grant;
    grant.type = header->AceType;
    grant.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    // Whom and what the other forms name is not read: the decisions refuse
    // an allowing one and pass over a denying one.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      if (header->AceSize < sizeof(ACCESS_ALLOWED_ACE)) return file;
      auto* entry = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      auto* sid = reinterpret_cast<PSID>(&entry->SidStart);
      if (!IsValidSid(sid) || GetLengthSid(sid) > header->AceSize - offsetof(ACCESS_ALLOWED_ACE, SidStart)) return file;
      grant.who = account_of(sid);
      grant.name = account_name(sid);
      grant.mask = entry->Mask;
    }
    file.grants.push_back(std::move(grant));
  }
  file.readable = true;
  return file;
}

std::optional<std::vector<std::string>> names_in(const std::string& folder) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(long_form(host_testing::path_in(folder, "*")).c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  std::vector<std::string> names;
  if (search == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    return std::nullopt;
  }
  bool listed = true;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    auto text = hoplark::win::utf8_of(name);
    if (!text) {
      listed = false;
      break;
    }
    names.push_back(std::move(*text));
  } while (FindNextFileW(search, &found));
  if (listed && GetLastError() != ERROR_NO_MORE_FILES) listed = false;
  FindClose(search);
  if (!listed) return std::nullopt;
  return names;
}

// The final path in drive form, as UTF-8; else why the folder cannot be
// run from.
std::expected<std::string, std::string> final_drive_path(const std::filesystem::path& folder) {
  const std::string shown = hoplark::win::utf8_of_lossy(folder.wstring());
  OwnedHandle handle(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    return std::unexpected("refused: the folder " + shown + " could not be opened (" + std::to_string(error) + ")");
  }
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(handle.get(), final.data(), static_cast<DWORD>(final.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      const DWORD error = GetLastError();
      return std::unexpected("refused: the final path of " + shown + " could not be read (" + std::to_string(error) +
                             ")");
    }
    if (n < final.size()) {
      final.resize(n);
      break;
    }
    final.resize(n);
  }
  auto text = hoplark::win::utf8_of(final);
  if (!text) return std::unexpected("refused: the final path of " + shown + " is not valid text");
  auto drive = host_testing::drive_path_of(*text);
  if (!drive)
    return std::unexpected("refused: the folder " + shown + " is at " + *text +
                           ", which a service's command line cannot name as it is: copy the files to a folder on a "
                           "drive of this PC whose names end in neither a dot nor a space");
  return *drive;
}

}  // namespace

std::expected<std::filesystem::path, std::string> final_folder_path(const std::filesystem::path& folder) {
  auto drive = final_drive_path(folder);
  if (!drive) return std::unexpected(drive.error());
  return std::filesystem::path(hoplark::win::wide_of(*drive));
}

std::expected<std::filesystem::path, std::string> trusted_final_folder(const std::filesystem::path& folder) {
  auto drive = final_drive_path(folder);
  if (!drive) return std::unexpected(drive.error());
  if (auto refusal = host_testing::untrusted_part(*drive, host_testing::FolderReader{security_of, names_in}))
    return std::unexpected(host_testing::refusal_text(*refusal));
  return std::filesystem::path(hoplark::win::wide_of(*drive));
}

}  // namespace hoplark::host::real
