// Whether the real-Windows kit may run the programs of its folder as
// SYSTEM: the folder and everything in it must be owned by the
// administrators or SYSTEM and changeable by no one else, and no one else
// may rename, remove or re-point a folder on the way to it. The person
// running the checks is no exception: a kit unpacked in their Downloads
// would let any of their unelevated programs put a DLL there that the
// probes load as SYSTEM. The decisions and the walk, apart from reading
// paths and security descriptors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hoplark::host::host_testing {

// Whom an owner or an access entry names, as far as trust goes.
enum class Account {
  System,
  Administrators,
  TrustedInstaller,
  // Stands for whoever creates an object below: it names nobody on the
  // object itself.
  CreatorOwner,
  Other,
};

// Access rights of files and folders, as Windows numbers them.
namespace file_rights {
inline constexpr std::uint32_t kWriteData = 0x2;   // on a folder: add a file
inline constexpr std::uint32_t kAppendData = 0x4;  // on a folder: add a subfolder
inline constexpr std::uint32_t kWriteEa = 0x10;
inline constexpr std::uint32_t kDeleteChild = 0x40;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
// What the generic rights come to on a file or folder (FILE_ALL_ACCESS and
// FILE_GENERIC_WRITE).
inline constexpr std::uint32_t kAllAccess = 0x1F01FF;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
}  // namespace file_rights

// Access entry types, as Windows numbers them.
namespace ace_types {
inline constexpr std::uint8_t kAllowed = 0;
inline constexpr std::uint8_t kDenied = 1;
inline constexpr std::uint8_t kAllowedObject = 5;
inline constexpr std::uint8_t kDeniedObject = 6;
inline constexpr std::uint8_t kAllowedCallback = 9;
inline constexpr std::uint8_t kDeniedCallback = 10;
inline constexpr std::uint8_t kDeniedCallbackObject = 12;
}  // namespace ace_types

struct AccessGrant {
  Account who = Account::Other;
  std::string name;  // for the message
  // Only a plain allowing entry is read for whom it names and what it
  // grants; a denying one of any form takes nothing away from safety.
  std::uint8_t type = ace_types::kAllowed;
  bool inherit_only = false;  // for what gets made inside, which is checked for itself
  std::uint32_t mask = 0;
};

struct FileSecurity {
  bool readable = true;         // the owner and access list could be read
  bool has_access_list = true;  // none means everyone may do anything
  bool folder = false;
  bool link = false;  // a reparse point: a junction, symbolic link or mount point
  Account owner = Account::Other;
  std::string owner_name;
  std::vector<AccessGrant> grants;
};

// What an allowing entry's mask grants on a file or folder, its generic
// rights spelled out.
constexpr std::uint32_t granted_rights(std::uint32_t mask) {
  std::uint32_t rights = mask;
  if ((mask & file_rights::kGenericAll) != 0) rights |= file_rights::kAllAccess;
  if ((mask & file_rights::kGenericWrite) != 0) rights |= file_rights::kFileGenericWrite;
  return rights;
}

// Writing, adding to a folder, deleting, or changing the access list or
// owner of the kit's files and folders.
inline constexpr std::uint32_t kKitChangeRights =
    file_rights::kWriteData | file_rights::kAppendData | file_rights::kWriteEa | file_rights::kDeleteChild |
    file_rights::kDelete | file_rights::kWriteDac | file_rights::kWriteOwner;

// What another account must not hold on a folder above the kit's. Only the
// names along the path matter there: nothing the programs load is looked up
// in those folders (a program's DLLs come from its own folder and the
// system's, and its command line names it in quotes). A name is taken from
// the path by deleting or renaming the folder it names (delete on that
// folder, or delete-child on the one above it), and the access list or the
// owner rewritten hands out both. Adding a file or a subfolder beside the
// path leaves the path's own names where they are, which is why the root of
// C:\ may let Authenticated Users make folders and a kit in a folder made
// under it (or under Program Files) still runs.
inline constexpr std::uint32_t kAboveChangeRights =
    file_rights::kDeleteChild | file_rights::kDelete | file_rights::kWriteDac | file_rights::kWriteOwner;

// Who other than the administrators, SYSTEM and TrustedInstaller is allowed
// any of `rights`; none when nobody is. An allowing entry of a form the
// check does not read (conditional, object, compound or unknown) may name
// anyone and grant anything.
inline std::optional<std::string> other_allowed(const FileSecurity& file, std::uint32_t rights) {
  if (!file.has_access_list) return "everyone (it has no access list)";
  for (const auto& grant : file.grants) {
    switch (grant.type) {
      case ace_types::kDenied:
      case ace_types::kDeniedObject:
      case ace_types::kDeniedCallback:
      case ace_types::kDeniedCallbackObject:
        continue;
      case ace_types::kAllowed:
        break;
      default:
        return "whoever an access entry of type " + std::to_string(grant.type) +
               " allows (a conditional, object or other entry the check does not read)";
    }
    if (grant.inherit_only || (granted_rights(grant.mask) & rights) == 0) continue;
    switch (grant.who) {
      case Account::System:
      case Account::Administrators:
      case Account::TrustedInstaller:
      case Account::CreatorOwner:
        break;
      case Account::Other:
        return grant.name;
    }
  }
  return std::nullopt;
}

// None when the kit's file or folder is safe; else who else may change it.
inline std::optional<std::string> untrusted_changer(const FileSecurity& file) {
  if (!file.readable) return "someone unknown (its access list could not be read)";
  // An owner may always rewrite the access list.
  if (file.owner != Account::System && file.owner != Account::Administrators)
    return file.owner_name + " (its owner, who is neither the administrators nor SYSTEM)";
  return other_allowed(file, kKitChangeRights);
}

// None when nobody else may take or re-point a name in this folder above
// the kit's, or the folder's own; else who may.
inline std::optional<std::string> untrusted_above(const FileSecurity& folder) {
  if (!folder.readable) return "someone unknown (its access list could not be read)";
  if (folder.owner != Account::System && folder.owner != Account::Administrators &&
      folder.owner != Account::TrustedInstaller)
    return folder.owner_name + " (its owner, who is neither the administrators, SYSTEM nor TrustedInstaller)";
  return other_allowed(folder, kAboveChangeRights);
}

// The form of a final path ("\\?\C:\..." as the system names a folder
// through a handle) that a service's command line takes: the drive form
// without the prefix. None where that form would not name the same folder:
// off a drive letter (a network share, a volume without a letter), or with
// a name ending in a dot or a space, which the drive form's path rules drop.
inline std::optional<std::string> drive_path_of(std::string_view final_path) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (!final_path.starts_with(kPrefix)) return std::nullopt;
  std::string_view path = final_path.substr(kPrefix.size());
  const bool letter = path.size() >= 2 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (!letter || path[1] != ':' || (path.size() > 2 && path[2] != '\\')) return std::nullopt;
  if (path.size() <= 3) return std::string(path.substr(0, 2)) + "\\";
  std::string_view rest = path.substr(3);
  while (!rest.empty()) {
    const auto end = rest.find('\\');
    const std::string_view name = rest.substr(0, end);
    if (name.empty() || name.back() == '.' || name.back() == ' ') return std::nullopt;
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
    if (rest.empty()) return std::nullopt;
  }
  return std::string(path);
}

// `name` in `folder` (a drive form; the root ends in a backslash).
inline std::string path_in(const std::string& folder, const std::string& name) {
  return folder.ends_with('\\') ? folder + name : folder + "\\" + name;
}

// The folders above a drive form up to the root, nearest first.
inline std::vector<std::string> folders_above(std::string_view path) {
  std::vector<std::string> above;
  while (path.size() > 3) {
    const auto cut = path.rfind('\\');
    if (cut == std::string_view::npos || cut < 2) break;
    path = path.substr(0, cut == 2 ? 3 : cut);
    above.emplace_back(path);
  }
  return above;
}

// What the walk reads of the file system, never following a link.
struct FolderReader {
  std::function<FileSecurity(const std::string& path)> security;
  // The names in a folder; none when it cannot be listed.
  std::function<std::optional<std::vector<std::string>>(const std::string& folder)> names;
};

// Why the kit may not run its programs as SYSTEM from where it lies.
struct Refusal {
  std::string path;
  std::string why;     // follows the path in a sentence
  bool above = false;  // a folder above the kit's
};

// Checks every folder above `folder` (a drive form that is already the
// final path), nearest first, then the folder and everything below it; the
// first refusal. A link inside the kit is refused rather than followed: the
// check would otherwise pass a target it never read.
inline std::optional<Refusal> untrusted_part(const std::string& folder, const FolderReader& reader) {
  for (const auto& above : folders_above(folder)) {
    const FileSecurity security = reader.security(above);
    if (security.link) return Refusal{above, "is a junction or mount point, which could be pointed elsewhere", true};
    if (auto who = untrusted_above(security)) return Refusal{above, "may be renamed or re-pointed by " + *who, true};
  }
  std::vector<std::string> left{folder};
  while (!left.empty()) {
    const std::string path = std::move(left.back());
    left.pop_back();
    const FileSecurity security = reader.security(path);
    if (security.link) return Refusal{path, "is a junction or link, which the check does not follow"};
    if (auto who = untrusted_changer(security)) return Refusal{path, "may be changed by " + *who};
    if (!security.folder) continue;
    auto names = reader.names(path);
    if (!names) return Refusal{path, "could not be listed"};
    for (const auto& name : *names) left.push_back(path_in(path, name));
  }
  return std::nullopt;
}

// The refusal as the kit prints it, with how to make a folder that passes.
inline std::string refusal_text(const Refusal& refusal) {
  const std::string safe_folder =
      "From a console started as administrator, copy the files into a new folder made in C:\\ or in Program Files, "
      "then run `icacls FOLDER /setowner *S-1-5-32-544 /T` and `icacls FOLDER /inheritance:r /grant:r "
      "*S-1-5-32-544:(OI)(CI)F *S-1-5-18:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX /T`";
  if (refusal.above)
    return "refused: " + refusal.path + " " + refusal.why +
           ", and it lies on the way to the folder whose programs the checks run as SYSTEM. " + safe_folder;
  return "refused: " + refusal.path + " " + refusal.why + ", and the checks run programs of this folder as SYSTEM. " +
         safe_folder;
}

}  // namespace hoplark::host::host_testing
