// The kit's folder guard: only the administrators and SYSTEM may own a file
// the kit runs as SYSTEM, and nobody else may change it, the person running
// the checks included; nobody else may take or re-point a name on the way
// to it; and an entry the guard cannot read counts against it.
#include "host_testing/folder_trust.h"

#include <gtest/gtest.h>

#include <map>

namespace hoplark::host::host_testing {
namespace {

// These are the masks that icacls shows as F, M and RX, so grants built from them look as the real
// folders' entries do.
constexpr std::uint32_t kFull = 0x1F01FF;
constexpr std::uint32_t kModify = 0x1301BF;
constexpr std::uint32_t kReadAndRun = 0x1200A9;

// `name` is the account text a refusal quotes. inherit_only marks an entry that only passes to
// what is made inside; the cases expect the checks to pass over such an entry when it is of a type
// they read.
AccessGrant allow(Account who, std::string name, std::uint32_t mask, bool inherit_only = false) {
  return AccessGrant{who, std::move(name), ace_types::kAllowed, inherit_only, mask};
}

// The name defaults to empty for cases where the account kind alone (TrustedInstaller, CREATOR
// OWNER) decides the outcome, so no name is quoted.
AccessGrant change(Account who, std::string name = "") {
  return allow(who, std::move(name), kModify);
}

// Only the type is set and everything else is left at its default. This shows that an entry of a
// type the check does not read counts against the file whatever its mask or account.
AccessGrant entry_of_type(std::uint8_t type) {
  AccessGrant g;
  g.type = type;
  return g;
}

// `folder` defaults to true; the kit's files pass false.
FileSecurity owned_by(Account owner, std::string owner_name, std::vector<AccessGrant> grants, bool folder = true) {
  FileSecurity f;
  f.owner = owner;
  f.owner_name = std::move(owner_name);
  f.grants = std::move(grants);
  f.folder = folder;
  return f;
}

// The access list `icacls /inheritance:r /grant:r` makes for the kit's
// folder: the administrators and SYSTEM in full, the users read and run.
FileSecurity safe(bool folder = true) {
  return owned_by(
      Account::Administrators, "BUILTIN\\Administrators",
      {allow(Account::Administrators, "BUILTIN\\Administrators", kFull),
       allow(Account::System, "NT AUTHORITY\\SYSTEM", kFull), allow(Account::Other, "BUILTIN\\Users", kReadAndRun)},
      folder);
}

// `f` is taken by value and the changed copy is returned, so each case starts from a fresh safe()
// and no case's change reaches another.
FileSecurity with(FileSecurity f, const std::function<void(FileSecurity&)>& change_it) {
  change_it(f);
  return f;
}

// C:\ as Windows 10 and 11 make it: Authenticated Users may make folders in
// it, and get Modify on what they make.
FileSecurity volume_root() {
  return owned_by(
      Account::TrustedInstaller, "NT SERVICE\\TrustedInstaller",
      {allow(Account::Administrators, "BUILTIN\\Administrators", kFull),
       allow(Account::System, "NT AUTHORITY\\SYSTEM", kFull), allow(Account::Other, "BUILTIN\\Users", kReadAndRun),
       allow(Account::Other, "NT AUTHORITY\\Authenticated Users", kModify, true),
       allow(Account::Other, "NT AUTHORITY\\Authenticated Users", file_rights::kAppendData)});
}

// The owner is TrustedInstaller, which untrusted_above is expected to accept but untrusted_changer
// to refuse. The GENERIC_ALL and CREATOR OWNER entries are all inherit-only.
FileSecurity program_files() {
  return owned_by(Account::TrustedInstaller, "NT SERVICE\\TrustedInstaller",
                  {allow(Account::TrustedInstaller, "NT SERVICE\\TrustedInstaller", kFull),
                   allow(Account::TrustedInstaller, "NT SERVICE\\TrustedInstaller", file_rights::kGenericAll, true),
                   allow(Account::System, "NT AUTHORITY\\SYSTEM", kModify),
                   allow(Account::System, "NT AUTHORITY\\SYSTEM", file_rights::kGenericAll, true),
                   allow(Account::Administrators, "BUILTIN\\Administrators", kModify),
                   allow(Account::Administrators, "BUILTIN\\Administrators", file_rights::kGenericAll, true),
                   allow(Account::Other, "BUILTIN\\Users", kReadAndRun),
                   allow(Account::CreatorOwner, "CREATOR OWNER", file_rights::kGenericAll, true),
                   allow(Account::Other, "APPLICATION PACKAGE AUTHORITY\\ALL APPLICATION PACKAGES", kReadAndRun)});
}

// A folder an administrator made in C:\ and left as it came: it inherits
// Modify for Authenticated Users.
FileSecurity made_in_the_root() {
  // Unlike C:\'s entry, this Modify entry applies to the folder itself, not only to what gets made
  // inside, so the cases expect the folder to be refused as a folder above the kit.
  return owned_by(
      Account::Administrators, "BUILTIN\\Administrators",
      {allow(Account::Administrators, "BUILTIN\\Administrators", kFull),
       allow(Account::System, "NT AUTHORITY\\SYSTEM", kFull), allow(Account::Other, "BUILTIN\\Users", kReadAndRun),
       allow(Account::Other, "NT AUTHORITY\\Authenticated Users", kModify)});
}

// untrusted_changer gives nullopt to accept, or else the text naming whom the file is refused for.
// Only Administrators or System may own the file, yet a grant to TrustedInstaller or CREATOR OWNER
// is accepted. Denying entries are passed over, and so are inherit-only entries of a type the
// check reads. An allowing entry of a type it does not read is refused by its decimal type number,
// e.g. 0x20 is quoted as type 32, even when inherit-only.
TEST(FolderTrustTest, OnlyTheAdministratorsAndSystemOwnAndChangeTheKit) {
  struct Case {
    const char* what;
    FileSecurity file;
    // When set, this is the exact text expected for the refusal, not a prefix.
    std::optional<std::string> refused_for;
  };
  const Case cases[] = {
      {"the safe folder", safe(), std::nullopt},
      {"owned by SYSTEM", with(safe(), [](FileSecurity& f) { f.owner = Account::System; }), std::nullopt},
      {"the person running the checks owns it",
       with(safe(),
            [](FileSecurity& f) {
              // The refusal quotes owner_name and adds why the owner counts against the file.
              f.owner = Account::Other;
              f.owner_name = "PC\\someone";
            }),
       "PC\\someone (its owner, who is neither the administrators nor SYSTEM)"},
      {"owned by TrustedInstaller",
       with(safe(),
            [](FileSecurity& f) {
              f.owner = Account::TrustedInstaller;
              f.owner_name = "NT SERVICE\\TrustedInstaller";
            }),
       "NT SERVICE\\TrustedInstaller (its owner, who is neither the administrators nor SYSTEM)"},
      {"the person running the checks may change it (Downloads)",
       with(safe(), [](FileSecurity& f) { f.grants.push_back(change(Account::Other, "PC\\someone")); }), "PC\\someone"},
      {"authenticated users may modify it (a folder made under C:\\)",
       with(safe(),
            [](FileSecurity& f) { f.grants.push_back(change(Account::Other, "NT AUTHORITY\\Authenticated Users")); }),
       "NT AUTHORITY\\Authenticated Users"},
      {"the users may add a file to it",
       with(safe(),
            [](FileSecurity& f) {
              // A single right to add a file is enough for a refusal inside the kit, while the
              // folders above accept adding.
              f.grants.push_back(allow(Account::Other, "BUILTIN\\Users", file_rights::kWriteData));
            }),
       "BUILTIN\\Users"},
      {"the users may add a subfolder to it",
       with(safe(),
            [](FileSecurity& f) {
              f.grants.push_back(allow(Account::Other, "BUILTIN\\Users", file_rights::kAppendData));
            }),
       "BUILTIN\\Users"},
      {"generic write for someone",
       with(safe(),
            [](FileSecurity& f) {
              // Generic rights are expected to count like the specific rights they stand for.
              f.grants.push_back(allow(Account::Other, "PC\\someone", file_rights::kGenericWrite));
            }),
       "PC\\someone"},
      {"generic all for someone",
       with(
           safe(),
           [](FileSecurity& f) { f.grants.push_back(allow(Account::Other, "PC\\someone", file_rights::kGenericAll)); }),
       "PC\\someone"},
      {"TrustedInstaller may change it",
       with(safe(), [](FileSecurity& f) { f.grants.push_back(change(Account::TrustedInstaller)); }), std::nullopt},
      {"CREATOR OWNER may change it",
       with(safe(), [](FileSecurity& f) { f.grants.push_back(change(Account::CreatorOwner)); }), std::nullopt},
      {"an entry only for what gets made inside",
       with(safe(),
            [](FileSecurity& f) {
              // An inherit-only allowing entry only reaches new items, and the walk below checks
              // each item inside on its own, so the entry does not count against this folder.
              auto g = change(Account::Other, "PC\\someone");
              g.inherit_only = true;
              f.grants.push_back(g);
            }),
       std::nullopt},
      {"a denying entry",
       with(safe(),
            [](FileSecurity& f) {
              // A denying entry can only take rights away, so even one for Everyone is expected to
              // leave the folder accepted.
              auto g = change(Account::Other, "Everyone");
              g.type = ace_types::kDenied;
              f.grants.push_back(g);
            }),
       std::nullopt},
      {"a conditional denying entry",
       with(safe(), [](FileSecurity& f) { f.grants.push_back(entry_of_type(ace_types::kDeniedCallback)); }),
       std::nullopt},
      {"a conditional (callback) allowing entry",
       with(safe(), [](FileSecurity& f) { f.grants.push_back(entry_of_type(ace_types::kAllowedCallback)); }),
       "whoever an access entry of type 9 allows (a conditional, object or other entry the check does not read)"},
      {"an object allowing entry",
       with(safe(), [](FileSecurity& f) { f.grants.push_back(entry_of_type(ace_types::kAllowedObject)); }),
       "whoever an access entry of type 5 allows (a conditional, object or other entry the check does not read)"},
      {"an allowing entry of a type Windows may add later, only for what gets made inside",
       with(safe(),
            [](FileSecurity& f) {
              // The type is unknown, so what it allows cannot be read; marking it inherit-only is
              // expected to make no difference.
              auto g = entry_of_type(0x20);
              g.inherit_only = true;
              f.grants.push_back(g);
            }),
       "whoever an access entry of type 32 allows (a conditional, object or other entry the check does not read)"},
      {"no access list", with(safe(), [](FileSecurity& f) { f.has_access_list = false; }),
       "everyone (it has no access list)"},
      {"unreadable", with(safe(), [](FileSecurity& f) { f.readable = false; }),
       "someone unknown (its access list could not be read)"},
  };
  // The case description names which case failed.
  for (const auto& c : cases) EXPECT_EQ(untrusted_changer(c.file), c.refused_for) << c.what;
}

// Above the kit only the names on the way count: adding beside them is
// harmless, taking or re-pointing one is not.
TEST(FolderTrustTest, NobodyElseMayTakeOrRepointANameAboveTheKit) {
  // untrusted_above differs from untrusted_changer in three ways. AppendData and GenericWrite are
  // accepted, because adding beside a name neither takes nor re-points it. DeleteChild, Delete,
  // WriteDac, WriteOwner and GenericAll are refused, because each lets a name on the way be
  // removed, renamed or taken over. A TrustedInstaller owner is accepted too.
  struct Case {
    const char* what;
    FileSecurity folder;
    std::optional<std::string> refused_for;
  };
  // This is safe() plus one allowing entry for BUILTIN\Users, so each case differs from an
  // accepted folder by a single right.
  auto granting = [](std::uint32_t mask) {
    return with(safe(), [mask](FileSecurity& f) { f.grants.push_back(allow(Account::Other, "BUILTIN\\Users", mask)); });
  };
  const Case cases[] = {
      {"C:\\, where Authenticated Users may make folders", volume_root(), std::nullopt},
      {"Program Files", program_files(), std::nullopt},
      {"a folder made safe", safe(), std::nullopt},
      {"owned by SYSTEM", with(safe(), [](FileSecurity& f) { f.owner = Account::System; }), std::nullopt},
      {"the users may add a subfolder", granting(file_rights::kAppendData), std::nullopt},
      {"the users may add files and subfolders (generic write)", granting(file_rights::kGenericWrite), std::nullopt},
      {"the users may delete what lies in it", granting(file_rights::kDeleteChild), "BUILTIN\\Users"},
      {"the users may delete or rename it", granting(file_rights::kDelete), "BUILTIN\\Users"},
      {"the users may rewrite its access list", granting(file_rights::kWriteDac), "BUILTIN\\Users"},
      {"the users may take it over", granting(file_rights::kWriteOwner), "BUILTIN\\Users"},
      {"generic all for the users", granting(file_rights::kGenericAll), "BUILTIN\\Users"},
      {"a folder made in C:\\ and left as it came", made_in_the_root(), "NT AUTHORITY\\Authenticated Users"},
      {"a user's own folder (Downloads)",
       with(safe(),
            [](FileSecurity& f) {
              // The owner wording here also lists TrustedInstaller, unlike the kit check's
              // wording.
              f.owner = Account::Other;
              f.owner_name = "PC\\someone";
            }),
       "PC\\someone (its owner, who is neither the administrators, SYSTEM nor TrustedInstaller)"},
      {"a conditional (callback) allowing entry",
       with(safe(), [](FileSecurity& f) { f.grants.push_back(entry_of_type(ace_types::kAllowedCallback)); }),
       "whoever an access entry of type 9 allows (a conditional, object or other entry the check does not read)"},
      {"a conditional denying entry",
       with(safe(), [](FileSecurity& f) { f.grants.push_back(entry_of_type(ace_types::kDeniedCallbackObject)); }),
       std::nullopt},
      {"no access list", with(safe(), [](FileSecurity& f) { f.has_access_list = false; }),
       "everyone (it has no access list)"},
      {"unreadable", with(safe(), [](FileSecurity& f) { f.readable = false; }),
       "someone unknown (its access list could not be read)"},
  };
  for (const auto& c : cases) EXPECT_EQ(untrusted_above(c.folder), c.refused_for) << c.what;
}

TEST(FolderTrustTest, AServiceIsGivenTheFinalPathInDriveForm) {
  struct Case {
    const char* final_path;
    std::optional<std::string> drive;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\HoplarkCheck", "C:\\HoplarkCheck"},
      {"\\\\?\\d:\\Program Files\\Hoplark Check", "d:\\Program Files\\Hoplark Check"},
      {"\\\\?\\C:\\", "C:\\"},
      {"\\\\?\\UNC\\server\\share\\kit", std::nullopt},
      {"\\\\?\\Volume{0b9f5a5e-0000-0000-0000-100000000000}\\kit", std::nullopt},
      {"C:\\HoplarkCheck", std::nullopt},
      {"\\\\?\\C:HoplarkCheck", std::nullopt},
      // The drive form would lose the dot or the space and name another folder.
      {"\\\\?\\C:\\HoplarkCheck.", std::nullopt},
      {"\\\\?\\C:\\Kits \\HoplarkCheck", std::nullopt},
      {"\\\\?\\C:\\Kits\\\\HoplarkCheck", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_path_of(c.final_path), c.drive) << c.final_path;

  // The ancestors come from nearest to the root and leave out the folder itself, so a root has
  // none.
  EXPECT_EQ(folders_above("C:\\Kits\\Check\\HoplarkCheck"),
            (std::vector<std::string>{"C:\\Kits\\Check", "C:\\Kits", "C:\\"}));
  EXPECT_EQ(folders_above("C:\\HoplarkCheck"), (std::vector<std::string>{"C:\\"}));
  EXPECT_TRUE(folders_above("C:\\").empty());
}

// A file system of paths the walk reads; a path it holds nothing for reads
// as unreadable, a folder without a listing as not listable.
struct FakeTree {
  // Paths are found by exact string, so they must be spelt exactly as the walk builds them.
  // Listings hold bare names, not paths.
  std::map<std::string, FileSecurity> files;
  std::map<std::string, std::vector<std::string>> listings;

  // The lambdas capture `this`, so the FolderReader must not outlive the tree. Below, it is used
  // only within the call on c.tree.
  FolderReader reader() const {
    return FolderReader{[this](const std::string& path) {
                          auto found = files.find(path);
                          if (found != files.end()) return found->second;
                          // A path with no entry reads as unreadable, which the walk counts
                          // against it. A tree must therefore hold every path the walk visits.
                          FileSecurity unknown;
                          unknown.readable = false;
                          return unknown;
                        },
                        [this](const std::string& folder) -> std::optional<std::vector<std::string>> {
                          auto found = listings.find(folder);
                          // nullopt means the folder cannot be listed, which the walk refuses with
                          // "could not be listed".
                          if (found == listings.end()) return std::nullopt;
                          return found->second;
                        }};
  }
};

// The kit as the README has it made: C:\HoplarkCheck, made safe, with a
// subfolder.
FakeTree kit_in_the_root() {
  FakeTree tree;
  tree.files = {{"C:\\", volume_root()},
                {"C:\\HoplarkCheck", safe()},
                {"C:\\HoplarkCheck\\Hoplark.exe", safe(false)},
                {"C:\\HoplarkCheck\\hoplark_real_windows_tests.exe", safe(false)},
                {"C:\\HoplarkCheck\\logs", safe()},
                {"C:\\HoplarkCheck\\logs\\probe.txt", safe(false)}};
  tree.listings = {{"C:\\HoplarkCheck", {"Hoplark.exe", "hoplark_real_windows_tests.exe", "logs"}},
                   {"C:\\HoplarkCheck\\logs", {"probe.txt"}}};
  return tree;
}

// untrusted_part is expected to check the folders on the way with the above rule and the kit with
// everything listed in it with the kit's rule. It gives the first part refused, with its path,
// whether it lies above the kit, and the reason.
TEST(FolderTrustTest, TheWalkChecksTheWayToTheKitAndEverythingInIt) {
  struct Case {
    const char* what;
    std::string folder;
    FakeTree tree;
    // `why` is compared as a prefix only, since the full reason may go on, e.g. with the owner's
    // details.
    std::optional<std::string> refused_path;
    bool above = false;
    std::string why;
  };
  auto kit_in = [](std::string above, FileSecurity above_security) {
    FakeTree tree = kit_in_the_root();
    std::map<std::string, FileSecurity> files{{"C:\\", volume_root()}, {above, std::move(above_security)}};
    std::map<std::string, std::vector<std::string>> listings;
    for (auto& [path, security] : tree.files) {
      if (path != "C:\\") files.emplace(path_in(above, path.substr(3)), security);
    }
    for (auto& [path, names] : tree.listings) listings.emplace(path_in(above, path.substr(3)), names);
    return FakeTree{files, listings};
  };
  // The tree is taken by value. at() throws for a path the tree lacks, so a misspelt path fails
  // loudly instead of adding an entry.
  auto changed = [](FakeTree tree, const std::string& path, const std::function<void(FileSecurity&)>& change_it) {
    change_it(tree.files.at(path));
    return tree;
  };
  const Case cases[] = {
      {"a kit made in C:\\ and made safe", "C:\\HoplarkCheck", kit_in_the_root(), std::nullopt, false, ""},
      {"a kit in Program Files", "C:\\Program Files\\HoplarkCheck", kit_in("C:\\Program Files", program_files()),
       std::nullopt, false, ""},
      {"a folder above that lets the users add subfolders", "C:\\Tools\\HoplarkCheck",
       kit_in("C:\\Tools", with(safe(),
                                [](FileSecurity& f) {
                                  // Adding a subfolder above the kit is accepted, as in
                                  // untrusted_above.
                                  f.grants.push_back(allow(Account::Other, "BUILTIN\\Users", file_rights::kAppendData));
                                })),
       std::nullopt, false, ""},
      {"a folder above that lets the users delete what lies in it", "C:\\Tools\\HoplarkCheck",
       kit_in("C:\\Tools", with(safe(),
                                [](FileSecurity& f) {
                                  // DeleteChild would let the users remove HoplarkCheck from
                                  // C:\Tools and put another in its place, so the refusal is for
                                  // C:\Tools with above set.
                                  f.grants.push_back(
                                      allow(Account::Other, "BUILTIN\\Users", file_rights::kDeleteChild));
                                })),
       "C:\\Tools", true, "may be renamed or re-pointed by BUILTIN\\Users"},
      {"a folder above made in C:\\ and left as it came", "C:\\Tools\\HoplarkCheck",
       kit_in("C:\\Tools", made_in_the_root()), "C:\\Tools", true,
       "may be renamed or re-pointed by NT AUTHORITY\\Authenticated Users"},
      {"a user's Downloads: the nearest folder above is named", "C:\\Users\\someone\\Downloads\\HoplarkCheck",
       [&] {
         FakeTree tree = kit_in("C:\\Users\\someone\\Downloads", with(safe(), [](FileSecurity& f) {
                                  f.owner = Account::Other;
                                  f.owner_name = "PC\\someone";
                                }));
         tree.files.emplace("C:\\Users", program_files());
         tree.files.emplace("C:\\Users\\someone", with(safe(), [](FileSecurity& f) {
                              f.grants.push_back(change(Account::Other, "PC\\someone"));
                            }));
         return tree;
       }(),
       "C:\\Users\\someone\\Downloads", true, "may be renamed or re-pointed by PC\\someone (its owner"},
      {"a mount point above", "C:\\Mounted\\HoplarkCheck",
       kit_in("C:\\Mounted", with(safe(), [](FileSecurity& f) { f.link = true; })), "C:\\Mounted", true,
       "is a junction or mount point"},
      {"a folder above that cannot be read", "C:\\Tools\\HoplarkCheck",
       [&] {
         // With no entry, C:\Tools falls back to unreadable, so the refusal is for "someone
         // unknown".
         FakeTree tree = kit_in("C:\\Tools", safe());
         tree.files.erase("C:\\Tools");
         return tree;
       }(),
       "C:\\Tools", true, "may be renamed or re-pointed by someone unknown"},
      {"a junction in the kit that its user owns", "C:\\HoplarkCheck",
       changed(kit_in_the_root(), "C:\\HoplarkCheck\\logs",
               [](FileSecurity& f) {
                 // The subfolder is both a link and has an untrusted owner, yet the reason is
                 // expected to start with the link.
                 f.link = true;
                 f.owner = Account::Other;
                 f.owner_name = "PC\\someone";
               }),
       "C:\\HoplarkCheck\\logs", false, "is a junction or link"},
      {"a callback allowing entry on a file in a subfolder", "C:\\HoplarkCheck",
       changed(kit_in_the_root(), "C:\\HoplarkCheck\\logs\\probe.txt",
               [](FileSecurity& f) { f.grants.push_back(entry_of_type(ace_types::kAllowedCallback)); }),
       "C:\\HoplarkCheck\\logs\\probe.txt", false, "may be changed by whoever an access entry of type 9 allows"},
      {"the users may change a program in it", "C:\\HoplarkCheck",
       changed(kit_in_the_root(), "C:\\HoplarkCheck\\Hoplark.exe",
               [](FileSecurity& f) { f.grants.push_back(change(Account::Other, "BUILTIN\\Users")); }),
       "C:\\HoplarkCheck\\Hoplark.exe", false, "may be changed by BUILTIN\\Users"},
      {"the kit's folder itself lets the users add files", "C:\\HoplarkCheck",
       changed(kit_in_the_root(), "C:\\HoplarkCheck",
               [](FileSecurity& f) {
                 // The kit's own folder is checked with the inside rule, where WriteData is
                 // refused; above is false.
                 f.grants.push_back(allow(Account::Other, "BUILTIN\\Users", file_rights::kWriteData));
               }),
       "C:\\HoplarkCheck", false, "may be changed by BUILTIN\\Users"},
      {"a subfolder that cannot be listed", "C:\\HoplarkCheck",
       [] {
         // With no listing, the reader returns nullopt for logs.
         FakeTree tree = kit_in_the_root();
         tree.listings.erase("C:\\HoplarkCheck\\logs");
         return tree;
       }(),
       "C:\\HoplarkCheck\\logs", false, "could not be listed"},
  };
  // ASSERT ends the whole test on a mismatch, which keeps `*c.refused_path` below from being read
  // when no path is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refusal = untrusted_part(c.folder, c.tree.reader());
    // On a mismatch, this prints the refusal's text, or "none" when nothing was refused.
    ASSERT_EQ(refusal.has_value(), c.refused_path.has_value()) << (refusal ? refusal_text(*refusal) : "none");
    if (!refusal) continue;
    EXPECT_EQ(refusal->path, *c.refused_path);
    EXPECT_EQ(refusal->above, c.above);
    EXPECT_TRUE(refusal->why.starts_with(c.why)) << refusal->why;
  }
}

}  // namespace
}  // namespace hoplark::host::host_testing
