#include "real_windows/win/folder_guard.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "base/win/handles.h"

namespace hoplark::host::real {
namespace {

constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

std::vector<std::uint8_t> own_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<std::uint8_t> buffer(512);
  DWORD size = 0;
  const bool ok = GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
  CloseHandle(token);
  if (!ok) return {};
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  const DWORD length = GetLengthSid(user->User.Sid);
  auto* first = static_cast<std::uint8_t*>(user->User.Sid);
  return {first, first + length};
}

bool trusted(PSID sid, const std::vector<std::uint8_t>& own) {
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
      IsWellKnownSid(sid, WinCreatorOwnerSid))
    return true;
  if (!own.empty() && EqualSid(sid, const_cast<std::uint8_t*>(own.data()))) return true;
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return false;
  const bool installer = std::wstring_view(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  LocalFree(text);
  return installer;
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

// The account other than the trusted ones that may change `path`, if any.
std::optional<std::string> untrusted_writer(const std::filesystem::path& path, const std::vector<std::uint8_t>& own) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return "its access list could not be read";
  std::optional<std::string> found;
  if (dacl == nullptr) {
    found = "everyone (it has no access list)";
  } else if (owner != nullptr && !trusted(owner, own)) {
    // An owner may always rewrite the access list.
    found = account_name(owner) + " (its owner)";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && !found; ++i) {
      ACE_HEADER* header = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
      // An inherit-only entry is for what gets made inside, which the
      // folder's own entries and each file's are checked for.
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      auto* sid = reinterpret_cast<PSID>(&allowed->SidStart);
      if ((allowed->Mask & kChangeRights) != 0 && !trusted(sid, own)) found = account_name(sid);
    }
  }
  LocalFree(descriptor);
  return found;
}

}  // namespace

std::optional<std::string> others_may_write(const std::filesystem::path& folder) {
  const auto own = own_user_sid();
  std::vector<std::filesystem::path> paths{folder};
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) paths.push_back(entry.path());
  if (error) return "refused: the folder " + hoplark::win::utf8_of_lossy(folder.wstring()) + " could not be listed";
  for (const auto& path : paths) {
    if (auto who = untrusted_writer(path, own)) {
      return "refused: " + hoplark::win::utf8_of_lossy(path.wstring()) + " may be changed by " + *who +
             ", and the checks run programs of this folder as SYSTEM. Make the folder with " +
             "`icacls FOLDER /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F " +
             "*S-1-5-32-545:(OI)(CI)RX` and copy the files into it from a console started as administrator";
    }
  }
  return std::nullopt;
}

}  // namespace hoplark::host::real
