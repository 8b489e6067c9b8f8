/*
 * Runs the uninstall clean-up through a ForgetFileSystem. forget_everything_with returns
 * kForgetNotSystem without touching files unless it runs as SYSTEM. clean_up lists the folder
 * above the data folder and removes each entry whose name is_own_folder_name accepts, by its kind
 * read without following it. Every failure becomes one part of a single error report.
 */
#include "service/forget_everything.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/folders.h"

namespace hoplark::host {

namespace {

// A link goes through remove_link with its directory mark, never through remove_tree, so its
// target is left alone.
IoResult<void> remove_entry(ForgetFileSystem& files, const std::filesystem::path& path, EntryKind kind) {
  switch (kind) {
    case EntryKind::DirectoryLink:
      return files.remove_link(path, true);
    case EntryKind::FileLink:
      return files.remove_link(path, false);
    case EntryKind::Directory:
      return files.remove_tree(path);
    case EntryKind::File:
      break;
  }
  return files.remove_file(path);
}

std::vector<std::string> clean_up(ForgetInputs& in) {
  if (!in.data_folder) return {fmt::format("ProgramData could not be found ({})", in.data_folder.error().to_string())};
  const auto& data = *in.data_folder;
  auto top = data.parent_path();
  // A path with no parent, or one that is its own parent as a root is, stops here before anything
  // is listed.
  if (top.empty() || top == data) return {fmt::format("{} has no folder above it", data.string())};
  auto listed = in.files->list(top);
  if (!listed) return {fmt::format("{} could not be read ({})", top.string(), listed.error().to_string())};
  std::vector<std::string> failures;
  for (const auto& entry : *listed) {
    // A failed entry is recorded and the listing goes on, so the rest are still removed.
    if (!entry) {
      failures.push_back(fmt::format("{} could not be read ({})", top.string(), entry.error().to_string()));
      continue;
    }
    // Names that are not valid Unicode, and names not accepted as own folders, are left untouched.
    if (!*entry || !is_own_folder_name(**entry)) continue;
    auto path = top / **entry;
    auto kind = in.files->kind_of(path);
    if (!kind) {
      failures.push_back(fmt::format("{} ({})", path.string(), kind.error().to_string()));
      continue;
    }
    if (auto removed = remove_entry(*in.files, path, *kind); !removed)
      failures.push_back(fmt::format("{} ({})", path.string(), removed.error().to_string()));
  }
  return failures;
}

}  // namespace

int forget_everything_with(ForgetInputs in) {
  if (!in.running_as_system) return kForgetNotSystem;
  auto failures = clean_up(in);
  if (failures.empty()) return kForgetDone;
  in.report_error(fmt::format("Hoplark's uninstall could not delete everything: {}", fmt::join(failures, "; ")));
  return kForgetFailed;
}

}  // namespace hoplark::host
