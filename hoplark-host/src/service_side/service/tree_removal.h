// Removing one folder tree without ever following a link: the walk's
// decisions, written once for both platforms and tested against a fake.
// The platform's half only makes the calls: open an entry below an open
// folder without following it, list an open folder, remove an entry,
// release a folder far above the bottom and open it again from below.
//
// The decisions:
// - Order: depth first, each folder's children in the order its listing
//   gave them, every child removed before its folder.
// - Access: an entry is opened for removal only, never for reading, so a
//   holder that shares writing and deleting but not reading does not turn
//   the removal into a sharing violation; only a real folder is then given
//   the right to list it, before it is listed.
// - Links: what an entry is, is read from the opened entry itself, so an
//   entry that is not a real folder (a file, a link or junction, a folder
//   swapped for a link after it was listed) is removed as itself and never
//   entered; its target stays.
// - Depth: the walk keeps its own stack of folders, so a tree of any depth
//   costs heap, not the thread's stack; beyond `open_folders` levels the
//   folders far above are released and opened again from below when their
//   turn comes.
// - Stopping: the first step that fails ends the removal with its error,
//   except that a step refused as busy (another process holding the entry
//   for a moment) is tried again, `busy_tries` times in all, with a pause.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"

namespace hoplark::host {

// What an opened entry is: a real folder is entered; anything else is
// removed as itself.
enum class OpenedKind { Folder, Other };

struct RemovalLimits {
  int busy_tries = 10;
  std::size_t open_folders = std::numeric_limits<std::size_t>::max();
};

// `Calls` provides:
//   Name; Entry (movable; closes what it holds when dropped)
//   IoResult<Entry> open(Entry& folder, const Name& name)      never follows
//   OpenedKind kind(const Entry& entry)
//   IoResult<void> allow_listing(Entry& folder)
//       gives an entry opened for removal, found to be a real folder, the
//       right to list it (the same entry, never one found by its name again)
//   IoResult<std::vector<Name>> list(Entry& folder)
//   IoResult<void> remove(Entry& folder, const Name& name, Entry& entry)
//       removes the opened entry (a folder only once it is empty), closing it
//   void release(Entry& folder)                     closes a folder kept above
//   IoResult<void> reopen(Entry& released, Entry& child)
//       opens the released folder again as the folder above `child`, and
//       fails when it is no longer the folder that was entered
//   bool is_busy(const IoError& error)
//   void pause()
template <class Calls>
IoResult<void> remove_tree(Calls& calls, typename Calls::Entry& parent, const typename Calls::Name& name,
                           RemovalLimits limits = {}) {
  using Entry = typename Calls::Entry;
  using Name = typename Calls::Name;
  auto retried = [&](auto step) {
    for (int tries = 1;; ++tries) {
      auto done = step();
      if (done || tries >= limits.busy_tries || !calls.is_busy(done.error())) return done;
      calls.pause();
    }
  };
  struct Level {
    Entry entry;
    Name name;
    std::vector<Name> left;  // children not yet handled, the next one last
    bool released = false;
  };
  // Opens `child` below `folder`: removes it at once when it is not a real
  // folder, else lists it; the level to push, if any.
  auto visit = [&](Entry& folder, const Name& child) -> IoResult<std::optional<Level>> {
    auto opened = retried([&] { return calls.open(folder, child); });
    if (!opened) return std::unexpected(opened.error());
    if (calls.kind(*opened) != OpenedKind::Folder) {
      auto removed = retried([&] { return calls.remove(folder, child, *opened); });
      if (!removed) return std::unexpected(removed.error());
      return std::nullopt;
    }
    auto listable = retried([&] { return calls.allow_listing(*opened); });
    if (!listable) return std::unexpected(listable.error());
    auto names = calls.list(*opened);
    if (!names) return std::unexpected(names.error());
    Level level{std::move(*opened), child, std::vector<Name>(names->rbegin(), names->rend())};
    return std::optional<Level>(std::move(level));
  };

  std::vector<Level> levels;
  auto root = visit(parent, name);
  if (!root) return std::unexpected(root.error());
  if (!*root) return {};
  levels.push_back(std::move(**root));
  while (!levels.empty()) {
    auto& top = levels.back();
    if (!top.left.empty()) {
      Name child = std::move(top.left.back());
      top.left.pop_back();
      auto below = visit(top.entry, child);
      if (!below) return std::unexpected(below.error());
      if (!*below) continue;
      levels.push_back(std::move(**below));
      if (levels.size() > limits.open_folders) {
        auto& distant = levels[levels.size() - 1 - limits.open_folders];
        calls.release(distant.entry);
        distant.released = true;
      }
      continue;
    }
    Entry* above = &parent;
    if (levels.size() > 1) {
      auto& level = levels[levels.size() - 2];
      if (level.released) {
        if (auto reopened = calls.reopen(level.entry, top.entry); !reopened) return std::unexpected(reopened.error());
        level.released = false;
      }
      above = &level.entry;
    }
    auto removed = retried([&] { return calls.remove(*above, top.name, top.entry); });
    if (!removed) return std::unexpected(removed.error());
    levels.pop_back();
  }
  return {};
}

}  // namespace hoplark::host
