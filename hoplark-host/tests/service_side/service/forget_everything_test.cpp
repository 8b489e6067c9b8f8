/*
 * Runs the uninstall clean-up against a fake ProgramData. FakeFiles answers the listing, each
 * entry's kind and each removal from its maps, and records every removal as its way followed by
 * the name. run() collects the event texts the clean-up reports along with its return code. The
 * cases show that it acts only when system is true, and that it removes only Hoplark and
 * Hoplark.untrusted- names followed by digits and hyphens, in any letter case. Each entry is
 * removed by its kind; failures do not stop the others and are joined into a single event.
 */
#include "service/forget_everything.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace hoplark::host {
namespace {

// A ProgramData listing with scripted kinds and failures; records what was
// removed and how.
class FakeFiles final : public ForgetFileSystem {
 public:
  // Entries come back in this order; an empty optional is an entry without a readable name, and an
  // unexpected is an entry that failed to list.
  std::vector<ListedEntry> entries;
  // kind_of uses at(), which throws for a name missing here, so leaving out a kind also shows the
  // clean-up never asked about that entry, as with Other, Hoplark2 and hoplark.untrusted-x.
  std::map<std::string, IoResult<EntryKind>> kinds;
  std::map<std::string, IoError> removal_fails;
  std::optional<IoError> list_fails;
  std::vector<std::string> removed;

  IoResult<std::vector<ListedEntry>> list(const std::filesystem::path&) override {
    if (list_fails) return std::unexpected(*list_fails);
    return entries;
  }
  IoResult<EntryKind> kind_of(const std::filesystem::path& p) override { return kinds.at(p.filename().string()); }
  // dir tells a directory link from a file link, and the record shows which one was used.
  IoResult<void> remove_link(const std::filesystem::path& p, bool dir) override {
    return record(p, dir ? "dir-link " : "file-link ");
  }
  IoResult<void> remove_file(const std::filesystem::path& p) override { return record(p, "file "); }
  IoResult<void> remove_tree(const std::filesystem::path& p) override { return record(p, "tree "); }

 private:
  // A scripted failure returns before anything is recorded, so a failed removal never appears in
  // removed.
  IoResult<void> record(const std::filesystem::path& p, std::string how) {
    auto name = p.filename().string();
    if (auto f = removal_fails.find(name); f != removal_fails.end()) return std::unexpected(f->second);
    removed.push_back(how + name);
    return {};
  }
};

struct Run {
  int code;
  std::vector<std::string> events;
};

// By default the process is system and the data folder is /pd/Hoplark; the events show that the
// listing is of its parent, /pd.
Run run(FakeFiles& files, bool system = true,
        IoResult<std::filesystem::path> data = std::filesystem::path("/pd/Hoplark")) {
  std::vector<std::string> events;
  // The last input is the event reporter; each text it is given is kept in events.
  ForgetInputs in{system, std::move(data), &files, [&](const std::string& t) { events.push_back(t); }};
  int code = forget_everything_with(std::move(in));
  return {code, events};
}

// Wraps a name as a readable listing entry.
ListedEntry named(std::string n) {
  return std::optional<std::string>(std::move(n));
}

// When the process is not system, nothing is removed and no event is reported, even though a
// Hoplark folder is listed.
TEST(ForgetEverythingTest, NotSystemTouchesNothing) {
  FakeFiles files;
  files.entries = {named("Hoplark")};
  files.kinds.emplace("Hoplark", EntryKind::Directory);
  auto r = run(files, false);
  EXPECT_EQ(r.code, kForgetNotSystem);
  EXPECT_TRUE(files.removed.empty());
  EXPECT_TRUE(r.events.empty());
}

// Directory gives tree, DirectoryLink gives dir-link, FileLink gives file-link and File gives
// file. The nameless entry and the non-matching names are skipped without a kind lookup.
TEST(ForgetEverythingTest, RemovesOnlyOwnNamesEachByWhatItIs) {
  FakeFiles files;
  files.entries = {named("Hoplark"),
                   named("Other"),
                   named("HOPLARK.untrusted-17"),
                   named("Hoplark2"),
                   named("hoplark.untrusted-5-2"),
                   std::optional<std::string>(),
                   named("Hoplark.untrusted-9"),
                   named("hoplark.untrusted-x")};
  files.kinds.emplace("Hoplark", EntryKind::Directory);
  files.kinds.emplace("HOPLARK.untrusted-17", EntryKind::DirectoryLink);
  files.kinds.emplace("hoplark.untrusted-5-2", EntryKind::FileLink);
  files.kinds.emplace("Hoplark.untrusted-9", EntryKind::File);
  auto r = run(files);
  EXPECT_EQ(r.code, kForgetDone);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(files.removed, (std::vector<std::string>{"tree Hoplark", "dir-link HOPLARK.untrusted-17",
                                                     "file-link hoplark.untrusted-5-2", "file Hoplark.untrusted-9"}));
}

TEST(ForgetEverythingTest, NothingThereIsDone) {
  FakeFiles files;
  files.entries = {named("Microsoft")};
  auto r = run(files);
  EXPECT_EQ(r.code, kForgetDone);
  EXPECT_TRUE(r.events.empty());
}

// The Hoplark removal fails, the second entry fails to list, and untrusted-1's kind cannot be
// read, yet untrusted-2 is still removed. The single event joins the three failures with "; " in
// listing order, and the listing failure names /pd itself.
TEST(ForgetEverythingTest, FailuresGoOnAndMakeOneEvent) {
  auto denied = IoError::with_message(IoErrorKind::PermissionDenied, "Access is denied. (os error 5)");
  FakeFiles files;
  files.entries = {named("Hoplark"), IoResult<std::optional<std::string>>(std::unexpected(denied)),
                   named("Hoplark.untrusted-1"), named("Hoplark.untrusted-2")};
  files.kinds.emplace("Hoplark", EntryKind::Directory);
  files.kinds.emplace("Hoplark.untrusted-1", std::unexpected(denied));
  files.kinds.emplace("Hoplark.untrusted-2", EntryKind::Directory);
  files.removal_fails.emplace("Hoplark", denied);
  auto r = run(files);
  EXPECT_EQ(r.code, kForgetFailed);
  EXPECT_EQ(files.removed, std::vector<std::string>{"tree Hoplark.untrusted-2"});
  ASSERT_EQ(r.events.size(), 1u);
  auto pd = std::filesystem::path("/pd");
  EXPECT_EQ(r.events[0], "Hoplark's uninstall could not delete everything: " + (pd / "Hoplark").string() +
                             " (Access is denied. (os error 5)); " + pd.string() +
                             " could not be read (Access is denied. (os error 5)); " +
                             (pd / "Hoplark.untrusted-1").string() + " (Access is denied. (os error 5))");
}

// Three folder failures, each giving only its own text: no ProgramData path, a path with no folder
// above it, and a listing of /pd that fails.
TEST(ForgetEverythingTest, FolderFailuresAreTheOnlyText) {
  auto missing = IoError::with_message(IoErrorKind::NotFound, "gone (os error 2)");
  FakeFiles files;
  auto r = run(files, true, std::unexpected(missing));
  EXPECT_EQ(r.code, kForgetFailed);
  EXPECT_EQ(r.events,
            std::vector<std::string>{
                "Hoplark's uninstall could not delete everything: ProgramData could not be found (gone (os error 2))"});

  r = run(files, true, std::filesystem::path("Hoplark"));
  EXPECT_EQ(r.events, std::vector<std::string>{
                          "Hoplark's uninstall could not delete everything: Hoplark has no folder above it"});

  files.list_fails = missing;
  r = run(files);
  EXPECT_EQ(r.code, kForgetFailed);
  EXPECT_EQ(r.events, std::vector<std::string>{"Hoplark's uninstall could not delete everything: /pd could not be read "
                                               "(gone (os error 2))"});
}

}  // namespace
}  // namespace hoplark::host
