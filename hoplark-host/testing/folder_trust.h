// Whether the real-Windows kit may run the programs of its folder as
// SYSTEM: the folder and every file in it must be owned by the
// administrators or SYSTEM and changeable by no one else. The person running
// the checks is no exception: a kit unpacked in their Downloads would let
// any of their unelevated programs put a DLL there that the probes load as
// SYSTEM. The decisions, apart from reading the security of a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace hoplark::host::testing {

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

struct AccessGrant {
  Account who = Account::Other;
  std::string name;           // for the message
  bool allows = true;         // an allowing entry (a denying one takes nothing away from safety)
  bool inherit_only = false;  // for what gets made inside, which is checked for itself
  bool may_change = false;    // writing, deleting, or changing the access list or owner
};

struct FileSecurity {
  bool readable = true;         // the owner and access list could be read
  bool has_access_list = true;  // none means everyone may do anything
  Account owner = Account::Other;
  std::string owner_name;
  std::vector<AccessGrant> grants;
};

// None when the file is safe; else who else may change it.
inline std::optional<std::string> untrusted_changer(const FileSecurity& file) {
  if (!file.readable) return "someone unknown (its access list could not be read)";
  // An owner may always rewrite the access list.
  if (file.owner != Account::System && file.owner != Account::Administrators)
    return file.owner_name + " (its owner, who is neither the administrators nor SYSTEM)";
  if (!file.has_access_list) return "everyone (it has no access list)";
  for (const auto& grant : file.grants) {
    if (!grant.allows || grant.inherit_only || !grant.may_change) continue;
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

}  // namespace hoplark::host::testing
