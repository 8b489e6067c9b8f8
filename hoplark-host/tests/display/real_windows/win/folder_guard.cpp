#include "real_windows/win/folder_guard.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "base/win/handles.h"
#include "testing/folder_trust.h"

namespace hoplark::host::real {
namespace {

constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

using testing::Account;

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

// The owner and access list of `path`, as the decision reads them.
testing::FileSecurity security_of(const std::filesystem::path& path) {
  testing::FileSecurity file;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS ||
      owner == nullptr) {
    if (descriptor != nullptr) LocalFree(descriptor);
    file.readable = false;
    return file;
  }
  file.owner = account_of(owner);
  file.owner_name = account_name(owner);
  file.has_access_list = dacl != nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    // Both entry kinds lay out the mask and the SID alike.
    auto* entry = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    auto* sid = reinterpret_cast<PSID>(&entry->SidStart);
    file.grants.push_back(
        testing::AccessGrant{account_of(sid), account_name(sid), header->AceType == ACCESS_ALLOWED_ACE_TYPE,
                             (header->AceFlags & INHERIT_ONLY_ACE) != 0, (entry->Mask & kChangeRights) != 0});
  }
  LocalFree(descriptor);
  return file;
}

}  // namespace

std::optional<std::string> others_may_write(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> paths{folder};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) paths.push_back(entry.path());
  if (error) return "refused: the folder " + hoplark::win::utf8_of_lossy(folder.wstring()) + " could not be listed";
  for (const auto& path : paths) {
    if (auto who = testing::untrusted_changer(security_of(path))) {
      return "refused: " + hoplark::win::utf8_of_lossy(path.wstring()) + " may be changed by " + *who +
             ", and the checks run programs of this folder as SYSTEM. From a console started as administrator, " +
             "copy the files into a new folder, then run `icacls FOLDER /setowner *S-1-5-32-544 /T` and " +
             "`icacls FOLDER /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F " +
             "*S-1-5-32-545:(OI)(CI)RX /T`";
    }
  }
  return std::nullopt;
}

}  // namespace hoplark::host::real
