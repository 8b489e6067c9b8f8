/*
 * Tests the service's folder protection. They cover parsing SDDL text into access entries, the
 * ordered checks that decide whether a folder is the service's own, and the names given to folders
 * that are set aside. They also cover SecuredFolders, which reads a folder, moves a foreign one
 * aside under a clock-stamped name, makes it again and reads it back. SecuredFolders runs against
 * FakeFolders, an in-memory folder system whose failure queues and call log let a test pin the
 * exact order of reads, moves and creations. Service wires the fake to a sleep log and a manual
 * clock, so set-aside names and retry waits come out fixed. The last tests check
 * write_file_atomic's side file, both on disk and under injected faults.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include "files/atomic_write.h"
#include "files/folders.h"
#include "host_testing/store_fakes.h"

namespace hoplark::host {
namespace {

using namespace host_testing;

// The entries that the data folder's descriptor must parse to. Each entry is a SID, an access mask
// and ACE flags, and both entries here carry flags 0x03. folder_security_mismatch also accepts
// them in the other order.
const std::vector<AccessEntry> kDataRules = {{"S-1-5-18", 0x1F01FF, 0x03}, {"S-1-5-32-544", 0x130089, 0x03}};
const std::vector<AccessEntry> kLogsRules = {
    {"S-1-5-18", 0x1F01FF, 0x03}, {"S-1-5-32-544", 0x130089, 0x03}, {"S-1-5-32-545", 0x120089, 0x03}};

TEST(SddlTest, ReadsTheServicesDescriptors) {
  // Pinning the lengths makes any edit to the two descriptor texts show up here, alongside the
  // parsed entries below.
  EXPECT_EQ(kDataFolderSddl.size(), 51u);
  EXPECT_EQ(kLogsFolderSddl.size(), 67u);
  EXPECT_EQ(*parse_sddl(kDataFolderSddl), kDataRules);
  EXPECT_EQ(*parse_sddl(kLogsFolderSddl), kLogsRules);
}

// Each case shows one parsing rule. A well-known alias such as SY or BU becomes its full SID. An
// owner part ("O:BA") and a trailing SACL ("S:...") are skipped. Named rights are ORed together,
// so FRFW gives 0x120089 | 0x120116. Flag letters combine, so OICINPIO gives 0x0F. A hex mask may
// carry "+", leading zeros and mixed-case digits, as long as it fits in 32 bits. "D:" with no
// entries gives an empty list rather than an error.
TEST(SddlTest, ReadsItsSubset) {
  struct Case {
    std::string sddl;
    std::vector<AccessEntry> entries;
  };
  const Case cases[] = {
      {"D:(A;;;;;SY)", {{"S-1-5-18", 0, 0}}},
      {"O:BAD:P(A;OICINPIO;FRFW;;;S-1-5-21-1-2-3-1001)", {{"S-1-5-21-1-2-3-1001", 0x120089 | 0x120116, 0x0F}}},
      {"D:(A;;0x+1F;;;BU)(A;;0x0000000000aBc;;;S-1-1-0)", {{"S-1-5-32-545", 0x1F, 0}, {"S-1-1-0", 0xABC, 0}}},
      {"D:PAI(A;;0xffffffff;;;BA)S:(AU;;FA;;;WD)", {{"S-1-5-32-544", 0xFFFFFFFF, 0}}},
      {"D:", {}},
  };
  for (const auto& c : cases) {
    auto r = parse_sddl(c.sddl);
    ASSERT_TRUE(r) << c.sddl;
    EXPECT_EQ(*r, c.entries) << c.sddl;
  }
  // Each of these is refused: no DACL at all, a deny entry, an unknown alias, a mask above 32
  // bits, a filled object-type field, an unknown flag, too few fields, a missing closing
  // parenthesis, an unknown right, "0x" with no digits, an uppercase "0X", and a SID with too few
  // parts.
  for (std::string_view bad :
       {"O:SY", "D:(D;;FA;;;SY)", "D:(A;;FA;;;XX)", "D:(A;;0x100000000;;;SY)", "D:(A;;FA;x;;SY)", "D:(A;QQ;FA;;;SY)",
        "D:(A;;FA;;SY)", "D:(A;;FA;;;SY", "D:(A;;FZ;;;SY)", "D:(A;;0x;;;SY)", "D:(A;;0XFF;;;SY)", "D:(A;;FA;;;S-1)"}) {
    EXPECT_FALSE(parse_sddl(bad)) << bad;
  }
}

// Builds a folder that reads as the service's own: present, not a reparse point, owned by
// S-1-5-18, protected, and holding the given entries. FolderSecurity{} leaves the first field
// false, and the cases below treat that as the folder not being there.
FolderSecurity own(std::vector<AccessEntry> entries = kDataRules) {
  return FolderSecurity{true, false, std::string(kSystemSid), true, std::move(entries)};
}

// Each case breaks two checks at once, so the reason returned shows which check comes first. The
// order is reparse point, unreadable owner, foreign owner, unprotected rules, inherited rules, and
// then any difference in the entries.
TEST(FolderMismatchTest, ChecksRunInOrder) {
  auto with = [](auto change) {
    auto s = own();
    change(s);
    return s;
  };
  struct Case {
    FolderSecurity security;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {own(), std::nullopt},
      {own({kDataRules[1], kDataRules[0]}), std::nullopt},  // another order is still ours
      {FolderSecurity{}, std::nullopt},                     // absence is the caller's business
      {with([](auto& s) {
         s.reparse_point = true;
         s.owner.reset();
       }),
       "a junction or link"},
      {with([](auto& s) {
         s.owner.reset();
         s.is_protected = false;
       }),
       "its owner could not be read"},
      {with([](auto& s) {
         s.owner = "S-1-5-32-544";
         s.is_protected = false;
       }),
       "owned by user ...-544"},
      {with([](auto& s) { s.owner = "S-1-5-21-9-x"; }), "owned by user ...-x"},
      {with([](auto& s) {
         // Flag 0x10 on an entry is what the next case reports as inherited; here the unprotected
         // state is reported before it.
         s.is_protected = false;
         s.entries[0].flags |= 0x10;
       }),
       "its access rules are not protected"},
      {with([](auto& s) {
         // An inherited entry is reported ahead of the entry that is now missing.
         s.entries[0].flags |= 0x10;
         s.entries.pop_back();
       }),
       "it has inherited access rules"},
      {with([](auto& s) {
         s.entries.push_back({"S-1-5-32-545", 0x120089, 3});
       }),
       "other access rules"},
      {with([](auto& s) { s.entries.push_back(s.entries[0]); }), "other access rules"},  // duplicates count
      {with([](auto& s) { s.entries[1].mask = 0x1F01FF; }), "other access rules"},
      {with([](auto& s) {
         // A single full-access entry for S-1-1-0 is a different list from kDataRules, so it reads
         // as other rules, not as a pass.
         s.entries = {{"S-1-1-0", 0x1F01FF, 0}};
       }),
       "other access rules"},  // a null DACL
      {with([](auto& s) { s.entries.clear(); }), "other access rules"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(folder_security_mismatch(cases[i].security, kDataRules), cases[i].reason) << i;
  }
}

// Only a last part made of digits is shown. A last part with a letter in it, an empty last part, a
// SID with no hyphen, or empty input all show "?".
TEST(UserSidTest, ShowsOnlyTheLastPart) {
  EXPECT_EQ(short_user_sid("S-1-5-21-3623811015-3361044348-30300820-1001"), "user ...-1001");
  EXPECT_EQ(short_user_sid("S-1-5-18"), "user ...-18");
  EXPECT_EQ(short_user_sid("S-1-5-21-1-x1"), "user ...-?");
  EXPECT_EQ(short_user_sid("S-1-5-21-"), "user ...-?");
  EXPECT_EQ(short_user_sid("nohyphen"), "user ...-?");
  EXPECT_EQ(short_user_sid(""), "user ...-?");
}

// Accepted names are "hoplark" in any case, optionally followed by ".untrusted-", digits, and at
// most one more "-digits". Rejected are extra or missing letters, missing digits, a doubled or
// trailing hyphen, a third number, letters, a space, other suffixes and non-ASCII bytes after the
// hyphen.
TEST(OwnFolderNameTest, AcceptsOnlyTheServicesNames) {
  for (std::string_view yes : {"hoplark", "Hoplark", "HOPLARK", "hoplark.untrusted-1", "HOPLARK.Untrusted-1700000000-2",
                               "Hoplark.untrusted-0123-99"}) {
    EXPECT_TRUE(is_own_folder_name(yes)) << yes;
  }
  for (std::string_view no : {"hoplarkx", "hoplar", "", "hoplark.untrusted-", "hoplark.untrusted-12-",
                              "hoplark.untrusted--1", "hoplark.untrusted-1-2-3", "hoplark.untrusted-17x",
                              "hoplark.untrusted-1 ", "xhoplark", "hoplark.old", "hoplark.untrusted-\xd9\xa1"}) {
    EXPECT_FALSE(is_own_folder_name(no)) << no;
  }
  // A count of 0 adds nothing after the seconds, while a count of 2 adds "-2". The base name is
  // kept exactly as given, whatever its case.
  EXPECT_EQ(untrusted_folder_name("Hoplark", 1700000000, 0), "Hoplark.untrusted-1700000000");
  EXPECT_EQ(untrusted_folder_name("logs", 5, 2), "logs.untrusted-5-2");
}

// An in-memory ProgramData: folders by path, scripted failures, and a log of
// every call, so a test sees what was touched.
class FakeFolders final : public FolderSystem {
 public:
  // Keyed by full path. A folder's contents are separate keys under its path, which
  // move_no_replace carries along.
  std::map<fs::path, FolderSecurity> folders;
  // Mutable because the FolderSystem overrides are const. Each override logs its call before it
  // checks the failure queues.
  mutable std::vector<std::string> calls;
  // Each call pops one queued error and fails with it, so a queue of N errors scripts the next N
  // calls of that kind.
  mutable std::deque<IoError> read_failures, create_failures, move_failures;
  // What a made folder reads back as; its own rules when none.
  std::optional<FolderSecurity> made_as;
  // A folder that another program slips in when the name is created.
  std::optional<FolderSecurity> intruder;

  // A path that is not in the map reads as FolderSecurity{}, which the code treats as absent.
  IoResult<FolderSecurity> read_owner_and_dacl(const fs::path& path) const override {
    calls.push_back("read " + path.filename().string());
    if (auto e = take(read_failures)) return std::unexpected(*e);
    auto it = folders.find(path);
    return it == folders.end() ? FolderSecurity{} : it->second;
  }
  // The intruder is used only once: it takes the path and the call reports 183, as a lost race
  // would. Otherwise a taken path also gives 183, and a new folder gets made_as or the entries
  // parsed from the SDDL it was given.
  IoResult<void> create_dir_secured(const fs::path& path, std::string_view sddl) const override {
    calls.push_back("create " + path.filename().string());
    if (auto e = take(create_failures)) return std::unexpected(*e);
    // The interface is const, but creating a folder has to change the map.
    auto& self = const_cast<FakeFolders&>(*this);
    if (self.intruder) {
      self.folders[path] = *std::exchange(self.intruder, std::nullopt);
      return std::unexpected(IoError::from_windows(183));
    }
    if (folders.count(path)) return std::unexpected(IoError::from_windows(183));
    self.folders[path] = made_as ? *made_as : own(*parse_sddl(sddl));
    return {};
  }
  // A missing source gives code 2 and a taken target gives 183. Otherwise every key at or under
  // `from` moves. For example, with from = /ProgramData/Hoplark, the key /ProgramData/Hoplark/logs
  // has relative path "logs" and becomes to/logs, while `from` itself has relative path "." and
  // becomes `to`.
  IoResult<void> move_no_replace(const fs::path& from, const fs::path& to) const override {
    calls.push_back("move " + from.filename().string() + " -> " + to.filename().string());
    if (auto e = take(move_failures)) return std::unexpected(*e);
    auto& self = const_cast<FakeFolders&>(*this);
    auto it = self.folders.find(from);
    if (it == self.folders.end()) return std::unexpected(IoError::from_windows(2));
    if (folders.count(to)) return std::unexpected(IoError::from_windows(183));
    // The folder goes with everything in it.
    std::map<fs::path, FolderSecurity> moved;
    for (auto e = self.folders.begin(); e != self.folders.end();) {
      auto rel = e->first.lexically_relative(from);
      // A key outside `from` has a relative path that is either empty or starts with "..", so it
      // stays where it is.
      if (!rel.empty() && *rel.begin() != "..") {
        moved[rel == "." ? to : to / rel] = e->second;
        e = self.folders.erase(e);
      } else {
        ++e;
      }
    }
    // The moved keys are collected in a side map and merged only after the loop, so the loop never
    // meets the keys it has just written.
    self.folders.merge(moved);
    return {};
  }
  // No failures can be scripted for this call; it answers from the map alone.
  bool name_is_free(const fs::path& path) const override { return folders.count(path) == 0; }

 private:
  static std::optional<IoError> take(std::deque<IoError>& q) {
    if (q.empty()) return std::nullopt;
    auto e = q.front();
    q.pop_front();
    return e;
  }
};

struct Service {
  std::shared_ptr<FakeFolders> fake = std::make_shared<FakeFolders>();
  SleepLog sleeps;
  // The clock starts at 1'700'000'000 seconds, which is the number that shows up in the set-aside
  // names the tests expect.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(std::chrono::seconds(1'700'000'000));
  // The sleep hook records each wait in sleeps.waits instead of sleeping, which lets the retry
  // test check the delays.
  SecuredFolders folders{fake, sleeps.hook(), clock};
  const fs::path data = fs::path("/ProgramData") / "Hoplark";
  const fs::path logs = data / "logs";
  // Gives a sibling of the data folder, which is where set-aside folders land.
  fs::path in_program_data(std::string name) const { return data.parent_path() / name; }
};

TEST(SecuredFoldersTest, MissingFoldersAreMadeWithTheirDescriptors) {
  Service s;
  auto notes = s.folders.make_service_folders_safe(s.data);
  ASSERT_TRUE(notes);
  // Neither folder exists, so each is made, and each read-back holds the rules parsed from its own
  // descriptor.
  EXPECT_EQ(*notes, (std::vector<std::string>{"data folder: made", "logs folder: made"}));
  EXPECT_EQ(s.fake->folders.at(s.data).entries, kDataRules);
  EXPECT_EQ(s.fake->folders.at(s.logs).entries, kLogsRules);
}

TEST(SecuredFoldersTest, FoldersOfTheServiceAreLeftAlone) {
  Service s;
  s.fake->folders[s.data] = own({kDataRules[1], kDataRules[0]});
  s.fake->folders[s.logs] = own(kLogsRules);
  auto notes = s.folders.make_service_folders_safe(s.data);
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, (std::vector<std::string>{"data folder: ours", "logs folder: ours"}));
  // When both folders are already the service's own, the only calls are two reads: nothing is
  // moved or created.
  EXPECT_EQ(s.fake->calls, (std::vector<std::string>{"read Hoplark", "read logs"}));
}

TEST(SecuredFoldersTest, AForeignFolderIsSetAsideAndMadeAgain) {
  struct Case {
    const char* what;
    FolderSecurity found;
    std::string note;
  };
  auto by_admins = own();
  by_admins.owner = "S-1-5-32-544";
  auto junction = own();
  junction.reparse_point = true;
  auto inheriting = own();
  // Flags 0x13 include the inherited bit 0x10, so this extra entry is reported as inherited rather
  // than as other rules.
  inheriting.entries.push_back({"S-1-5-11", 0x1200A9, 0x13});
  const Case cases[] = {
      {"owned by Administrators", by_admins, "data folder: set aside (owned by user ...-544) and made"},
      {"a junction", junction, "data folder: set aside (a junction or link) and made"},
      {"access denied", FolderSecurity{true, false, std::nullopt, false, {}},
       "data folder: set aside (its owner could not be read) and made"},
      {"inherited rules", inheriting, "data folder: set aside (it has inherited access rules) and made"},
  };
  for (const auto& c : cases) {
    Service s;
    s.fake->folders[s.data] = c.found;
    // The folder moves aside with this logs entry inside it. After the data folder is made again,
    // the read of logs finds nothing, which is why logs is created.
    s.fake->folders[s.logs] = own(kLogsRules);  // inside the foreign folder: never looked at
    auto notes = s.folders.make_service_folders_safe(s.data);
    ASSERT_TRUE(notes) << c.what;
    EXPECT_EQ(*notes, (std::vector<std::string>{c.note, "logs folder: made"})) << c.what;
    EXPECT_EQ(s.fake->calls,
              (std::vector<std::string>{"read Hoplark", "move Hoplark -> Hoplark.untrusted-1700000000",
                                        "create Hoplark", "read Hoplark", "read logs", "create logs", "read logs"}))
        << c.what;
    // The folder was moved as itself, with whatever it held.
    auto aside = s.in_program_data("Hoplark.untrusted-1700000000");
    EXPECT_EQ(s.fake->folders.at(aside).reparse_point, c.found.reparse_point);
    EXPECT_TRUE(s.fake->folders.count(aside / "logs"));
  }
}

// The first two candidate names are already taken, so the count goes up to -2.
TEST(SecuredFoldersTest, SetAsideNamesCountUpPastTakenOnes) {
  Service s;
  auto stranger = own();
  stranger.owner = "S-1-5-21-7-1001";
  s.fake->folders[s.data] = stranger;
  s.fake->folders[s.in_program_data("Hoplark.untrusted-1700000000")] = stranger;
  s.fake->folders[s.in_program_data("Hoplark.untrusted-1700000000-1")] = stranger;
  ASSERT_TRUE(s.folders.make_folder_safe(s.data, "data folder", kDataFolderSddl));
  EXPECT_TRUE(s.fake->folders.count(s.in_program_data("Hoplark.untrusted-1700000000-2")));
}

// A failed creation or move is treated as the name being taken, and the whole check starts again,
// up to three rounds.
TEST(SecuredFoldersTest, ANameTakenMeanwhileIsTriedThreeTimes) {
  {
    // Another program makes the name between the check and the creation.
    Service s;
    auto stranger = own();
    stranger.owner = "S-1-5-21-7-1001";
    // The name is free when first read, but the creation finds the intruder there. The second
    // round reads the intruder, sets it aside, and makes the folder.
    s.fake->intruder = stranger;
    auto notes = s.folders.make_folder_safe(s.data, "data folder", kDataFolderSddl);
    ASSERT_TRUE(notes);
    EXPECT_EQ(*notes, (std::vector<std::string>{"data folder: the name was taken while it was made",
                                                "data folder: set aside (owned by user ...-1001) and made"}));
  }
  {
    // The folder vanishes or is renamed while it is moved aside, three times.
    Service s;
    auto stranger = own();
    stranger.owner = "S-1-5-21-7-1001";
    s.fake->folders[s.data] = stranger;
    // Three scripted move failures use up all three rounds. The error keeps the AlreadyExists kind
    // and reports the count.
    s.fake->move_failures = {IoError::from_windows(2), IoError::from_windows(183), IoError::from_windows(3)};
    auto r = s.folders.make_folder_safe(s.data, "data folder", kDataFolderSddl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::AlreadyExists);
    EXPECT_EQ(r.error().message(), "data folder: another program took the name 3 times while it was made");
  }
  {
    // Set aside, then the name is taken again.
    Service s;
    auto stranger = own();
    stranger.owner = "S-1-5-21-7-1001";
    s.fake->folders[s.data] = stranger;
    // The stranger goes to ...-1700000000, then the intruder takes the name back. The second round
    // has to use ...-1, because the first set-aside name is now taken. The label given is used
    // only in the notes.
    s.fake->intruder = stranger;
    auto notes = s.folders.make_folder_safe(s.data, "logs folder", kDataFolderSddl);
    ASSERT_TRUE(notes);
    EXPECT_EQ(*notes,
              (std::vector<std::string>{"logs folder: set aside (owned by user ...-1001), and the name was taken again",
                                        "logs folder: set aside (owned by user ...-1001) and made"}));
    EXPECT_TRUE(s.fake->folders.count(s.in_program_data("Hoplark.untrusted-1700000000-1")));
  }
}

// Each step's failure is prefixed with the label and the step, and it keeps the system error's
// kind. A folder that is made but does not read back as the service's own fails with kind Other
// and gives the mismatch reason.
TEST(SecuredFoldersTest, FailuresSayWhichStepAndKeepTheKind) {
  auto stranger = own();
  stranger.owner = "S-1-5-21-7-1001";
  auto wrong = own();
  wrong.entries.pop_back();
  const std::string denied = IoError::from_windows(5).to_string();  // the system's own text
  struct Case {
    const char* what;
    std::function<void(FakeFolders&, const fs::path&)> setup;
    IoErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"read", [](FakeFolders& f, const fs::path&) { f.read_failures = {IoError::from_windows(5)}; },
       IoErrorKind::PermissionDenied, "data folder: it could not be read: " + denied},
      {"set aside",
       [&](FakeFolders& f, const fs::path& p) {
         f.folders[p] = stranger;
         // A failed move with code 5 is not treated as a lost race. It fails at once and still
         // quotes why the folder had to be set aside.
         f.move_failures = {IoError::from_windows(5)};
       },
       IoErrorKind::PermissionDenied, "data folder: it could not be set aside (owned by user ...-1001): " + denied},
      {"make", [](FakeFolders& f, const fs::path&) { f.create_failures = {IoError::from_windows(5)}; },
       IoErrorKind::PermissionDenied, "data folder: it could not be made: " + denied},
      {"read back", [](FakeFolders& f, const fs::path&) { f.read_failures = {IoError::from_windows(87)}; },
       IoErrorKind::Uncategorized, ""},
      {"not its own once made", [&](FakeFolders& f, const fs::path&) { f.made_as = wrong; }, IoErrorKind::Other,
       "data folder: made, but it does not read back as the service's own (other access rules)"},
      {"not there once made", [](FakeFolders& f, const fs::path&) { f.made_as = FolderSecurity{}; }, IoErrorKind::Other,
       "data folder: made, but it does not read back as the service's own (it is not there)"},
  };
  for (const auto& c : cases) {
    Service s;
    c.setup(*s.fake, s.data);
    // This case runs through its own wrapper, because the fake's read queue cannot let the first
    // read pass and fail only the read-back.
    if (std::string_view(c.what) == "read back") {
      // The first read passes; the one after the creation fails.
      s.fake->read_failures.clear();
      struct ReadBackFails final : FolderSystem {
        std::shared_ptr<FakeFolders> inner;
        mutable int reads = 0;
        IoResult<FolderSecurity> read_owner_and_dacl(const fs::path& p) const override {
          // The first read checks the missing folder. The second is the read-back after creation,
          // and that is the one that fails.
          if (++reads == 2) return std::unexpected(IoError::with_message(IoErrorKind::Uncategorized, "gone odd"));
          return inner->read_owner_and_dacl(p);
        }
        IoResult<void> create_dir_secured(const fs::path& p, std::string_view d) const override {
          return inner->create_dir_secured(p, d);
        }
        IoResult<void> move_no_replace(const fs::path& a, const fs::path& b) const override {
          return inner->move_no_replace(a, b);
        }
        bool name_is_free(const fs::path& p) const override { return inner->name_is_free(p); }
      };
      auto wrapped = std::make_shared<ReadBackFails>();
      wrapped->inner = s.fake;
      // A second SecuredFolders over the wrapper shares the same fake, sleep log and clock.
      SecuredFolders folders(wrapped, s.sleeps.hook(), s.clock);
      auto r = folders.make_folder_safe(s.data, "data folder", kDataFolderSddl);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), IoErrorKind::Uncategorized);
      EXPECT_EQ(r.error().message(), "data folder: it could not be read once made: gone odd");
      continue;
    }
    auto r = s.folders.make_folder_safe(s.data, "data folder", kDataFolderSddl);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

// A bare name, the root, and a path ending in a slash are refused with InvalidInput, and the
// folder system is never called.
TEST(SecuredFoldersTest, NotAFoldersPath) {
  Service s;
  for (const fs::path& p : {fs::path("Hoplark"), fs::path("/"), fs::path("/ProgramData/")}) {
    auto r = s.folders.make_folder_safe(p, "data folder", kDataFolderSddl);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().message(), "data folder: not a folder's path");
  }
  EXPECT_TRUE(s.fake->calls.empty());
}

TEST(SecuredFoldersTest, RenameWaitsOutSharingViolationsOnly) {
  Service s;
  s.fake->folders[s.data] = own();
  // These two codes are waited out, 20 ms and then 40 ms, and the third try succeeds.
  s.fake->move_failures = {IoError::from_windows(32), IoError::from_windows(33)};
  ASSERT_TRUE(s.folders.rename_retrying(s.data, s.in_program_data("x")));
  EXPECT_EQ(*s.sleeps.waits, waits_ms({20, 40}));

  // Code 5 is returned at once, so the wait count stays at 2.
  s.fake->move_failures = {IoError::from_windows(5)};
  EXPECT_EQ(s.folders.rename_retrying(s.in_program_data("x"), s.data).error().windows_code(), 5u);
  EXPECT_EQ(s.sleeps.waits->size(), 2u);
  // With six failures queued, five more waits are recorded before code 32 is returned, which means
  // six tries in all.
  s.fake->move_failures.assign(6, IoError::from_windows(32));
  EXPECT_EQ(s.folders.rename_retrying(s.in_program_data("x"), s.data).error().windows_code(), 32u);
  EXPECT_EQ(s.sleeps.waits->size(), 7u);
}

TEST(WriteFileAtomicTest, WritesTheTextAndALineFeed) {
  TempDir dir;
  auto path = dir.path() / "pairing.txt";
  // A side file left over from an earlier run is replaced, and after the move only the target
  // remains.
  write_file(dir.path() / "pairing.txt.writing", "left by a crash");
  ASSERT_TRUE(write_file_atomic(path, "hoplark://pair?k=1"));
  EXPECT_EQ(read_file(path), "hoplark://pair?k=1\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pairing.txt"});
  // Empty text still gets its line feed.
  ASSERT_TRUE(write_file_atomic(path, ""));
  EXPECT_EQ(read_file(path), "\n");
}

TEST(WriteFileAtomicTest, FailuresLeaveTheFileAsItWas) {
  TempDir dir;
  auto path = dir.path() / "pairing.txt";
  ASSERT_TRUE(write_file_atomic(path, "old"));
  FaultyFiles files;

  // When the flush fails, the side file is deleted and the target keeps its old text.
  files.fail(Op::Flush, {112});
  EXPECT_EQ(write_file_atomic(files, path, "new").error().windows_code(), 112u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pairing.txt"});  // the side file was deleted

  files.fail(Op::Create, {32});  // no retries here
  EXPECT_EQ(write_file_atomic(files, path, "new").error().windows_code(), 32u);

  // When the move fails, the side file is left in place and the target still reads "old". The next
  // write that succeeds replaces the side file and leaves only the target, so each scripted
  // failure here is used up by one call.
  files.fail(Op::Move, {5});
  EXPECT_EQ(write_file_atomic(files, path, "new").error().windows_code(), 5u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"pairing.txt", "pairing.txt.writing"}));
  EXPECT_EQ(read_file(path), "old\n");
  ASSERT_TRUE(write_file_atomic(files, path, "new"));
  EXPECT_EQ(read_file(path), "new\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pairing.txt"});
}

}  // namespace
}  // namespace hoplark::host
