// The tree removal's decisions against a file system in memory: the order,
// links never followed, the first failure ends it, busy steps tried again,
// and deep trees within a limit of open folders.
#include "service/tree_removal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace hoplark::host {
namespace {

enum class NodeKind { Folder, File, Link };

struct Node {
  // Only the kind is read by the fake: Folder nodes can be listed and entered, File and Link nodes
  // are removed as they are, and a Link's target is never consulted.
  NodeKind kind = NodeKind::File;
  // Filled by FakeTree::add in the order of its calls, so the order in which a test adds paths is
  // the order in which the removal sees them.
  std::vector<std::string> children;  // in listing order
};

// Counts only held folder entries, because files and links are never held; most_open keeps the
// high-water mark so a test can bound how many folders were open at once.
struct Counters {
  int open = 0;
  int most_open = 0;
};

// An opened fake entry; dropping it closes it.
class FakeEntry {
 public:
  FakeEntry() = default;
  // Only a folder is held on creation, so opening a file or a link never changes the counters.
  FakeEntry(Counters* counters, std::string path, bool folder) : counters_(counters), path_(std::move(path)) {
    folder_ = folder;
    if (folder_) hold();
  }
  FakeEntry(FakeEntry&& o) noexcept { *this = std::move(o); }
  // The target closes whatever it held before taking over; the source's held_ is cleared so that
  // its destructor does not decrement the count a second time.
  FakeEntry& operator=(FakeEntry&& o) noexcept {
    if (this != &o) {
      close();
      counters_ = o.counters_;
      path_ = std::move(o.path_);
      folder_ = o.folder_;
      held_ = std::exchange(o.held_, false);
    }
    return *this;
  }
  ~FakeEntry() { close(); }
  const std::string& path() const { return path_; }
  bool folder() const { return folder_; }
  bool held() const { return held_; }
  // Safe to call repeatedly: only the first call after hold() decrements the count.
  void close() {
    if (held_) --counters_->open;
    held_ = false;
  }
  // Also used by reopen to hold a released folder again, which counts toward most_open like a
  // fresh open.
  void hold() {
    held_ = true;
    counters_->most_open = std::max(counters_->most_open, ++counters_->open);
  }

 private:
  Counters* counters_ = nullptr;
  std::string path_;
  bool folder_ = false;
  bool held_ = false;
};

const IoError kBusy = IoError::from_windows(32);  // a sharing violation
const IoError kDenied = IoError::with_message(IoErrorKind::PermissionDenied, "denied");

class FakeTree {
 public:
  using Name = std::string;
  using Entry = FakeEntry;

  // "p" is the parent of every tree, so add() can always find a parent for "p/root"; paths are
  // joined with '/' with no leading slash.
  FakeTree() { nodes["p"] = Node{NodeKind::Folder, {}}; }

  void add(const std::string& path, NodeKind kind) {
    // operator[] creates a missing parent as a default File node, so tests add parents before
    // their children.
    nodes[path] = Node{kind, {}};
    nodes[path.substr(0, path.rfind('/'))].children.push_back(path.substr(path.rfind('/') + 1));
  }
  Entry parent() { return Entry(&counters, "p", true); }

  IoResult<Entry> open(Entry& folder, const Name& name) {
    EXPECT_TRUE(folder.held()) << "opened below a closed folder: " << folder.path();
    auto path = folder.path() + "/" + name;
    // A step is named by its verb and full path, such as "open p/root/a/b", which is the key a
    // test puts in failures.
    if (auto failed = step_fails("open " + path)) return std::unexpected(*failed);
    auto it = nodes.find(path);
    if (it == nodes.end()) return std::unexpected(IoError::with_message(IoErrorKind::NotFound, path));
    // A folder swapped for a link after it was listed is opened as the link.
    bool folder_now = it->second.kind == NodeKind::Folder && !swapped.contains(path);
    return Entry(&counters, path, folder_now);
  }
  OpenedKind kind(const Entry& entry) { return entry.folder() ? OpenedKind::Folder : OpenedKind::Other; }
  // The removal must call this before list(), which checks that the folder appears in listable.
  IoResult<void> allow_listing(Entry& folder) {
    EXPECT_TRUE(folder.folder()) << "a file or link given the right to list: " << folder.path();
    if (auto failed = step_fails("allow listing " + folder.path())) return std::unexpected(*failed);
    listable.push_back(folder.path());
    return {};
  }
  IoResult<std::vector<Name>> list(Entry& folder) {
    EXPECT_NE(std::find(listable.begin(), listable.end(), folder.path()), listable.end())
        << "listed without the right to list: " << folder.path();
    // Recorded before the injected failure, so a failing listing still shows up in listed.
    listed.push_back(folder.path());
    if (auto failed = step_fails("list " + folder.path())) return std::unexpected(*failed);
    return nodes[folder.path()].children;
  }
  IoResult<void> remove(Entry& folder, const Name& name, Entry& entry) {
    EXPECT_TRUE(folder.held()) << "removed from a closed folder: " << folder.path();
    auto path = folder.path() + "/" + name;
    if (auto failed = step_fails("remove " + path)) return std::unexpected(*failed);
    auto& node = nodes[path];
    // A folder that still has children cannot go, which makes listing order and child-first
    // removal observable.
    if (entry.folder() && !node.children.empty()) return std::unexpected(IoError::from_windows(145));
    // Closed before the erase, so the held count drops even though the entry object lives on in
    // the caller.
    entry.close();
    // A link goes as itself: whatever it stands for stays.
    if (entry.folder())
      nodes.erase(path);
    else if (!swapped.contains(path))
      nodes.erase(path);
    // Assumes name is among the parent's children; removing it keeps the parent empty once all its
    // children have gone.
    auto& siblings = nodes[folder.path()].children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), name));
    removed.push_back(path);
    return {};
  }
  void release(Entry& folder) {
    ++releases;
    folder.close();
  }
  // Counts every call, even those that fail because moved is set, which lets tests compare reopens
  // with releases.
  IoResult<void> reopen(Entry& released, Entry& child) {
    EXPECT_TRUE(child.held());
    ++reopens;
    // Set before the run, so the first reopen the removal attempts fails and its error ends the
    // run.
    if (moved) return std::unexpected(IoError::with_message(IoErrorKind::Other, "moved"));
    released.hold();
    return {};
  }
  // Only this classification makes the removal pause and try a step again; kDenied is not busy, so
  // it ends the run at once.
  bool is_busy(const IoError& error) { return is_sharing_violation(error); }
  void pause() { ++pauses; }

  std::map<std::string, Node> nodes;
  std::set<std::string> swapped;
  std::map<std::string, std::vector<IoError>> failures;
  bool moved = false;
  Counters counters;
  std::vector<std::string> listable, listed, removed;
  int pauses = 0, releases = 0, reopens = 0;

 private:
  // A step fails with the errors given for it, one a time, then succeeds.
  std::optional<IoError> step_fails(const std::string& step) {
    auto it = failures.find(step);
    // A step with no entry, or whose list of errors is used up, succeeds; n errors make the first
    // n attempts fail.
    if (it == failures.end() || it->second.empty()) return std::nullopt;
    IoError error = it->second.front();
    it->second.erase(it->second.begin());
    return error;
  }
};

// p/root: a (file1, b (file2)), link (to p/outside), file3; p/outside: keep.
FakeTree sample() {
  FakeTree t;
  t.add("p/root", NodeKind::Folder);
  t.add("p/root/a", NodeKind::Folder);
  t.add("p/root/a/file1", NodeKind::File);
  t.add("p/root/a/b", NodeKind::Folder);
  t.add("p/root/a/b/file2", NodeKind::File);
  t.add("p/root/link", NodeKind::Link);
  t.add("p/root/file3", NodeKind::File);
  t.add("p/outside", NodeKind::Folder);
  t.add("p/outside/keep", NodeKind::File);
  return t;
}

// Closes the parent before checking, so a count of zero means every entry that remove_tree opened
// was closed, on success and on failure alike.
IoResult<void> run(FakeTree& t, const std::string& name, RemovalLimits limits = {}) {
  auto parent = t.parent();
  auto done = remove_tree(t, parent, name, limits);
  parent.close();
  EXPECT_EQ(t.counters.open, 0) << "entries left open";
  return done;
}

TEST(TreeRemovalTest, ChildrenGoFirstInListingOrderAndLinksAsThemselves) {
  auto t = sample();
  ASSERT_TRUE(run(t, "root"));
  // Depth first: a folder goes only after all its children, and siblings go in listing order, so
  // a/file1 precedes the whole of b.
  EXPECT_EQ(t.removed, (std::vector<std::string>{"p/root/a/file1", "p/root/a/b/file2", "p/root/a/b", "p/root/a",
                                                 "p/root/link", "p/root/file3", "p/root"}));
  // Only folders are listed; the link and the files are opened but never listed.
  EXPECT_EQ(t.listed, (std::vector<std::string>{"p/root", "p/root/a", "p/root/a/b"}));
  // Files and links are opened for removal only: a holder sharing writing
  // and deleting but not reading lets them go.
  EXPECT_EQ(t.listable, t.listed);
  EXPECT_TRUE(t.nodes.contains("p/outside/keep"));
  // The tree outside is intact and only root was taken from p's listing.
  EXPECT_EQ(t.nodes["p"].children, (std::vector<std::string>{"outside"}));
}

TEST(TreeRemovalTest, AFolderSwappedForALinkAfterItsListingIsRemovedAsItselfAndNeverEntered) {
  auto t = sample();
  // Marking the path makes open() return a non-folder entry for a, so a is removed without being
  // listed while its node and children survive.
  t.swapped.insert("p/root/a");
  ASSERT_TRUE(run(t, "root"));
  EXPECT_EQ(t.listed, std::vector<std::string>{"p/root"});
  EXPECT_EQ(t.listable, std::vector<std::string>{"p/root"});
  EXPECT_EQ(t.removed, (std::vector<std::string>{"p/root/a", "p/root/link", "p/root/file3", "p/root"}));
  // What the link stood for is still there.
  EXPECT_TRUE(t.nodes.contains("p/root/a/b/file2"));
}

TEST(TreeRemovalTest, ARootThatIsNotAFolderIsRemovedAsItselfAndAMissingOneFails) {
  auto t = sample();
  // The slash makes the root p/outside/keep, a file, which is opened and removed with no listing
  // at all.
  ASSERT_TRUE(run(t, "outside/keep"));
  EXPECT_EQ(t.removed, std::vector<std::string>{"p/outside/keep"});
  EXPECT_TRUE(t.listed.empty());
  auto missing = run(t, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoErrorKind::NotFound);
}

// The first failing step ends the removal with its error, whichever step it
// is; nothing after it is touched.
TEST(TreeRemovalTest, TheFirstFailureEndsTheRemovalWithItsError) {
  struct Case {
    std::string step;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"remove p/root/a/b/file2", {"p/root/a/file1"}},
      {"open p/root/a/b", {"p/root/a/file1"}},
      {"allow listing p/root/a/b", {"p/root/a/file1"}},
      {"list p/root/a/b", {"p/root/a/file1"}},
      {"remove p/root/a", {"p/root/a/file1", "p/root/a/b/file2", "p/root/a/b"}},
      {"remove p/root",
       {"p/root/a/file1", "p/root/a/b/file2", "p/root/a/b", "p/root/a", "p/root/link", "p/root/file3"}},
      {"list p/root", {}},
  };
  for (const auto& c : cases) {
    auto t = sample();
    t.failures[c.step] = {kDenied};
    auto done = run(t, "root");
    ASSERT_FALSE(done) << c.step;
    EXPECT_EQ(done.error(), kDenied) << c.step;
    EXPECT_EQ(t.removed, c.removed) << c.step;
    // A denied step gets no pause and no retry, so every case expects zero pauses.
    EXPECT_EQ(t.pauses, 0) << c.step << ": only a busy step is tried again";
  }
}

TEST(TreeRemovalTest, ABusyStepIsTriedAgainAFewTimes) {
  struct Case {
    std::string step;
    int busy_times;
    bool done;
    int pauses;
  };
  // With RemovalLimits{4} each busy answer is followed by one pause and another attempt: two busy
  // answers give two pauses and then success, while four or more give three pauses and end with
  // kBusy.
  const std::vector<Case> cases = {
      {"open p/root/a/file1", 2, true, 2}, {"remove p/root/a/b/file2", 1, true, 1},
      {"remove p/root/a", 3, true, 3},     {"remove p/root/file3", 4, false, 3},
      {"open p/root", 9, false, 3},        {"allow listing p/root/a", 1, true, 1},
  };
  for (const auto& c : cases) {
    auto t = sample();
    // busy_times copies of kBusy make that many consecutive attempts of the step fail.
    t.failures[c.step] = std::vector<IoError>(static_cast<std::size_t>(c.busy_times), kBusy);
    auto done = run(t, "root", RemovalLimits{4});
    EXPECT_EQ(done.has_value(), c.done) << c.step;
    if (!done) {
      EXPECT_EQ(done.error(), kBusy) << c.step;
    }
    EXPECT_EQ(t.pauses, c.pauses) << c.step;
  }
}

// p/root/d/d/d... 40 deep, a file at the bottom and one in every folder.
TEST(TreeRemovalTest, ADeepTreeKeepsFewFoldersOpenAndReopensThemOnTheWayUp) {
  FakeTree t;
  std::string path = "p/root";
  t.add(path, NodeKind::Folder);
  // Each level adds a file f beside the next folder d, giving root plus 40 nested d folders and 40
  // files, all of which must go.
  for (int i = 0; i < 40; ++i) {
    t.add(path + "/f", NodeKind::File);
    path += "/d";
    t.add(path, NodeKind::Folder);
  }
  // The second limit is the number of folders kept open; deeper folders are released and reopened
  // later, which is what the counters check.
  ASSERT_TRUE(run(t, "root", RemovalLimits{1, 4}));
  EXPECT_EQ(t.nodes.size(), 1u);  // only p
  // The tree's parent, the four folders kept and the one just entered.
  EXPECT_LE(t.counters.most_open, 6);
  EXPECT_GT(t.releases, 0);
  // Every released folder was reopened exactly once to remove its child on the way up.
  EXPECT_EQ(t.reopens, t.releases);
}

TEST(TreeRemovalTest, AReleasedFolderThatCannotBeReopenedEndsTheRemoval) {
  FakeTree t;
  std::string path = "p/root";
  t.add(path, NodeKind::Folder);
  for (int i = 0; i < 10; ++i) {
    path += "/d";
    t.add(path, NodeKind::Folder);
  }
  // The error comes from reopen rather than from a named step, so the message "moved" identifies
  // it.
  t.moved = true;
  auto done = run(t, "root", RemovalLimits{1, 3});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "moved");
  // The two bottom folders went; the next one waits for the folder above it.
  auto deep = [](int n) {
    std::string p = "p/root";
    for (int i = 0; i < n; ++i) p += "/d";
    return p;
  };
  // deep(9) went from its parent, which was still held, but deep(8) and everything above it stay
  // because removing deep(8) would first require reopening a released folder.
  EXPECT_TRUE(t.nodes.contains(deep(8)));
  EXPECT_FALSE(t.nodes.contains(deep(9)));
}

}  // namespace
}  // namespace hoplark::host
