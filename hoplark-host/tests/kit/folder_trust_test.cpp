// The kit's folder guard: only the administrators and SYSTEM may own a file
// the kit runs as SYSTEM, and nobody else may change it, the person running
// the checks included.
#include "testing/folder_trust.h"

#include <gtest/gtest.h>

namespace hoplark::host::testing {
namespace {

AccessGrant change(Account who, std::string name = "") {
  return AccessGrant{who, std::move(name), true, false, true};
}

// The access list `icacls /inheritance:r /grant:r` makes for the kit's
// folder: the administrators and SYSTEM in full, the users read and run.
FileSecurity safe() {
  FileSecurity f;
  f.owner = Account::Administrators;
  f.owner_name = "BUILTIN\\Administrators";
  f.grants = {change(Account::Administrators), change(Account::System),
              AccessGrant{Account::Other, "BUILTIN\\Users", true, false, false}};
  return f;
}

TEST(FolderTrustTest, OnlyTheAdministratorsAndSystemOwnAndChangeTheKit) {
  struct Case {
    const char* what;
    FileSecurity file;
    std::optional<std::string> refused_for;
  };
  auto with = [](auto change_it) {
    FileSecurity f = safe();
    change_it(f);
    return f;
  };
  const Case cases[] = {
      {"the safe folder", safe(), std::nullopt},
      {"owned by SYSTEM", with([](FileSecurity& f) { f.owner = Account::System; }), std::nullopt},
      {"the person running the checks owns it", with([](FileSecurity& f) {
         f.owner = Account::Other;
         f.owner_name = "PC\\someone";
       }),
       "PC\\someone (its owner, who is neither the administrators nor SYSTEM)"},
      {"owned by TrustedInstaller", with([](FileSecurity& f) {
         f.owner = Account::TrustedInstaller;
         f.owner_name = "NT SERVICE\\TrustedInstaller";
       }),
       "NT SERVICE\\TrustedInstaller (its owner, who is neither the administrators nor SYSTEM)"},
      {"the person running the checks may change it (Downloads)",
       with([](FileSecurity& f) { f.grants.push_back(change(Account::Other, "PC\\someone")); }), "PC\\someone"},
      {"authenticated users may modify it (a folder made under C:\\)",
       with([](FileSecurity& f) { f.grants.push_back(change(Account::Other, "NT AUTHORITY\\Authenticated Users")); }),
       "NT AUTHORITY\\Authenticated Users"},
      {"TrustedInstaller may change it",
       with([](FileSecurity& f) { f.grants.push_back(change(Account::TrustedInstaller)); }), std::nullopt},
      {"CREATOR OWNER may change it", with([](FileSecurity& f) { f.grants.push_back(change(Account::CreatorOwner)); }),
       std::nullopt},
      {"an entry only for what gets made inside", with([](FileSecurity& f) {
         auto g = change(Account::Other, "PC\\someone");
         g.inherit_only = true;
         f.grants.push_back(g);
       }),
       std::nullopt},
      {"a denying entry", with([](FileSecurity& f) {
         auto g = change(Account::Other, "Everyone");
         g.allows = false;
         f.grants.push_back(g);
       }),
       std::nullopt},
      {"no access list", with([](FileSecurity& f) { f.has_access_list = false; }), "everyone (it has no access list)"},
      {"unreadable", with([](FileSecurity& f) { f.readable = false; }),
       "someone unknown (its access list could not be read)"},
  };
  for (const auto& c : cases) EXPECT_EQ(untrusted_changer(c.file), c.refused_for) << c.what;
}

}  // namespace
}  // namespace hoplark::host::testing
