/*
 * Checks and repairs the service's folders on disk. An SDDL text is parsed into a list of allow
 * rules, the folder's owner and DACL read through FolderSystem are compared with it, and a folder
 * that does not match is renamed to a free untrusted name under the same parent before a fresh one
 * is created with the descriptor and read back. The name helpers let the clean-up recognise those
 * set-aside folders. Sleeps and the clock are injected, so waits and stamps come from the caller.
 */
#include "files/folders.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"

namespace hoplark::host {

namespace fs = std::filesystem;

namespace {

std::string_view after_last_hyphen(std::string_view s) {
  auto dash = s.rfind('-');
  return dash == std::string_view::npos ? s : s.substr(dash + 1);
}

// Any number of hex digits is accepted while the value fits 32 bits; the check runs after each
// digit, so "130089" gives 0x130089 and "100000000" fails on its ninth digit.
std::optional<std::uint32_t> parse_hex32(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// An entry must split at semicolons into exactly six fields, be an allow entry, and leave both
// object GUID fields empty. For example "A;OICI;FA;;;SY" gives flags 0x03, mask 0x1F01FF and
// account S-1-5-18.
std::optional<AccessEntry> parse_ace(std::string_view ace) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto semi = ace.find(';');
    fields.push_back(ace.substr(0, semi));
    if (semi == std::string_view::npos) break;
    ace.remove_prefix(semi + 1);
  }
  if (fields.size() != 6 || fields[0] != "A" || !fields[3].empty() || !fields[4].empty()) return std::nullopt;

  AccessEntry entry;
  std::string_view flags = fields[1];
  // Flags are two-letter codes; an odd length or any other code rejects the whole entry. Because
  // "ID" is not read, parsed entries never carry kInheritedAce.
  if (flags.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < flags.size(); i += 2) {
    auto pair = flags.substr(i, 2);
    if (pair == "OI")
      entry.flags |= 0x01;
    else if (pair == "CI")
      entry.flags |= 0x02;
    else if (pair == "NP")
      entry.flags |= 0x04;
    else if (pair == "IO")
      entry.flags |= 0x08;
    else
      return std::nullopt;
  }

  std::string_view rights = fields[2];
  // A numeric mask is read as hex after "0x", with or without a plus sign after it.
  if (rights.starts_with("0x")) {
    rights.remove_prefix(2);
    if (rights.starts_with("+")) rights.remove_prefix(1);
    auto v = parse_hex32(rights);
    if (!v) return std::nullopt;
    entry.mask = *v;
  } else {
    // Rights letters are ORed together, so "FRFW" gives 0x120089 | 0x120116 = 0x12019F.
    if (rights.size() % 2 != 0) return std::nullopt;
    for (std::size_t i = 0; i < rights.size(); i += 2) {
      auto pair = rights.substr(i, 2);
      if (pair == "FA")
        entry.mask |= 0x1F01FF;
      else if (pair == "FR")
        entry.mask |= 0x120089;
      else if (pair == "FW")
        entry.mask |= 0x120116;
      else if (pair == "FX")
        entry.mask |= 0x1200A0;
      else
        return std::nullopt;
    }
  }

  std::string_view account = fields[5];
  // Three aliases map to SID text; any other account is kept as written only when it starts with
  // "S-1-".
  if (account == "SY")
    entry.account = "S-1-5-18";
  else if (account == "BA")
    entry.account = "S-1-5-32-544";
  else if (account == "BU")
    entry.account = "S-1-5-32-545";
  else if (account.size() >= 4 && account.starts_with("S-1-"))
    entry.account = std::string(account);
  else
    return std::nullopt;
  return entry;
}

// Sorting both sides makes the comparison ignore rule order while still telling duplicates apart.
std::vector<AccessEntry> sorted(std::vector<AccessEntry> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

std::string short_user_sid(std::string_view sid) {
  auto dash = sid.rfind('-');
  // For example "S-1-5-21-7-1001" gives "user ...-1001"; a text without a hyphen has no last part
  // to show.
  if (dash == std::string_view::npos) return "user ...-?";
  auto last = sid.substr(dash + 1);
  return fmt::format("user ...-{}", all_ascii_digits(last) ? last : "?");
}

Result<std::vector<AccessEntry>> parse_sddl(std::string_view sddl) {
  auto bad = [](std::string_view why) { return fail(fmt::format("an SDDL text the program does not read: {}", why)); };
  // Entries are read from the first "(" after "D:", one after another; reading stops at the first
  // character after a ")" that is not "(". For example, flags such as "PAI" are skipped, and a
  // DACL with no entries gives an empty list.
  auto d = sddl.find("D:");
  if (d == std::string_view::npos) return bad("no DACL");
  auto pos = sddl.find('(', d);
  std::vector<AccessEntry> entries;
  while (pos != std::string_view::npos && pos < sddl.size() && sddl[pos] == '(') {
    auto close = sddl.find(')', pos);
    if (close == std::string_view::npos) return bad("an entry without its closing parenthesis");
    auto entry = parse_ace(sddl.substr(pos + 1, close - pos - 1));
    if (!entry) return bad("an entry outside the subset");
    entries.push_back(std::move(*entry));
    pos = close + 1;
  }
  return entries;
}

std::optional<std::string> folder_security_mismatch(const FolderSecurity& security,
                                                    const std::vector<AccessEntry>& expected) {
  // Checks run in order: link, owner, protection, inherited rules, then the rule set; the first
  // failing one is the reason returned.
  if (!security.exists) return std::nullopt;
  if (security.reparse_point) return "a junction or link";
  if (!security.owner) return "its owner could not be read";
  // Only the owner SID's last part is shown, so an owner "S-1-5-32-544" reads "owned by user
  // ...-544".
  if (*security.owner != kSystemSid) return fmt::format("owned by user ...-{}", after_last_hyphen(*security.owner));
  if (!security.is_protected) return "its access rules are not protected";
  for (const auto& e : security.entries) {
    // Expected rules come from parse_sddl and never carry 0x10, so any inherited rule is a
    // mismatch anyway; this gives it its own reason.
    if (e.flags & kInheritedAce) return "it has inherited access rules";
  }
  if (sorted(security.entries) != sorted(expected)) return "other access rules";
  return std::nullopt;
}

bool is_own_folder_name(std::string_view name) {
  constexpr std::string_view kName = "hoplark";
  constexpr std::string_view kUntrusted = "hoplark.untrusted-";
  // For example "HopLark" matches here, and "hoplark.untrusted-42-1" matches through the digit
  // checks below.
  if (name.size() == kName.size()) return starts_with_ignoring_ascii_case(name, kName);
  if (!starts_with_ignoring_ascii_case(name, kUntrusted)) return false;
  auto rest = name.substr(kUntrusted.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return all_ascii_digits(rest);
  return all_ascii_digits(rest.substr(0, dash)) && all_ascii_digits(rest.substr(dash + 1));
}

std::string untrusted_folder_name(std::string_view name, std::uint64_t stamp, std::uint64_t n) {
  // The first try omits the counter: with stamp 42 the names are "x.untrusted-42", then
  // "x.untrusted-42-1", and so on, both forms that is_own_folder_name accepts.
  if (n == 0) return fmt::format("{}.untrusted-{}", name, stamp);
  return fmt::format("{}.untrusted-{}-{}", name, stamp, n);
}

namespace {

// The last component as text; none when it is missing or not valid Unicode.
std::optional<std::string> folder_name_text(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  try {
    auto u8 = path.filename().u8string();
    std::string text(reinterpret_cast<const char*>(u8.data()), u8.size());
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
  } catch (...) {
    return std::nullopt;  // a Windows name with an unpaired surrogate
  }
}

// Names tried for one set-aside: beyond this many the check gives up rather
// than spin when every lookup fails.
constexpr std::uint64_t kSetAsideNames = 1000;

}  // namespace

SecuredFolders::SecuredFolders(std::shared_ptr<const FolderSystem> system, SleepHook sleep,
                               std::shared_ptr<const Clock> clock)
    : system_(std::move(system)), sleep_(std::move(sleep)), clock_(std::move(clock)) {}

// Up to six attempts, waiting 20, 40, 80, 160 and 320 ms, at most 620 ms in all, and only while
// the failure is a sharing or lock violation.
IoResult<void> SecuredFolders::rename_retrying(const fs::path& from, const fs::path& to) const {
  return retrying<void>(sleep_, retry_on_sharing, [&] { return system_->move_no_replace(from, to); });
}

// The clock is read once, so every candidate shares one stamp; the first name that FolderSystem
// reports free is returned, and nothing reserves it before the rename.
IoResult<fs::path> SecuredFolders::set_aside_name(const fs::path& path) const {
  auto name = folder_name_text(path);
  if (!name) return std::unexpected(IoError::with_message(IoErrorKind::InvalidInput, "not a folder's path"));
  auto stamp = clock_->unix_seconds();
  for (std::uint64_t n = 0; n < kSetAsideNames; ++n) {
    auto candidate = path.parent_path() / path_from_utf8(untrusted_folder_name(*name, stamp, n));
    if (system_->name_is_free(candidate)) return candidate;
  }
  return std::unexpected(
      IoError::with_message(IoErrorKind::AlreadyExists, "every set-aside name for this second is taken"));
}

// The expected rules are parsed before anything on disk is touched, so a bad descriptor text fails
// without side effects.
IoResult<std::vector<std::string>> SecuredFolders::make_folder_safe(const fs::path& path, std::string_view label,
                                                                    std::string_view sddl) const {
  auto expected = parse_sddl(sddl);
  if (!expected) {
    return std::unexpected(
        IoError::with_message(IoErrorKind::InvalidInput, fmt::format("{}: {}", label, expected.error().to_string())));
  }
  if (!path.has_parent_path() || !folder_name_text(path)) {
    return std::unexpected(
        IoError::with_message(IoErrorKind::InvalidInput, fmt::format("{}: not a folder's path", label)));
  }
  auto failed = [&](std::string_view what, const IoError& e) {
    return std::unexpected(IoError::with_message(e.kind(), fmt::format("{}: it {}: {}", label, what, e.to_string())));
  };
  auto taken_three_times = [&] {
    return std::unexpected(
        IoError::with_message(IoErrorKind::AlreadyExists,
                              fmt::format("{}: another program took the name {} times while it was made", label, 3)));
  };

  std::vector<std::string> notes;
  constexpr int kPasses = 3;
  // Each pass reads the folder, returns if it is already the service's own, otherwise sets it
  // aside, creates it with the descriptor and reads it back. A pass is repeated only when another
  // program takes the name in between.
  for (int pass = 0; pass < kPasses; ++pass) {
    auto security = system_->read_owner_and_dacl(path);
    if (!security) return failed("could not be read", security.error());

    std::optional<std::string> set_aside_for;
    if (security->exists) {
      auto reason = folder_security_mismatch(*security, *expected);
      if (!reason) {
        notes.push_back(fmt::format("{}: ours", label));
        return notes;
      }
      auto target = set_aside_name(path);
      IoResult<void> moved = target ? rename_retrying(path, *target) : std::unexpected(target.error());
      if (!moved) {
        auto kind = moved.error().kind();
        // NotFound means the folder vanished and AlreadyExists means the set-aside name was taken,
        // either in between or because none was free; both count as a change and start another
        // pass.
        if (kind != IoErrorKind::NotFound && kind != IoErrorKind::AlreadyExists) {
          return failed(fmt::format("could not be set aside ({})", *reason), moved.error());
        }
        notes.push_back(fmt::format("{}: it changed while it was set aside", label));
        if (pass == kPasses - 1) return taken_three_times();
        continue;
      }
      set_aside_for = std::move(*reason);
    }

    // AlreadyExists here means something took the name after the set-aside or after the read that
    // found nothing.
    if (auto made = system_->create_dir_secured(path, sddl); !made) {
      if (made.error().kind() != IoErrorKind::AlreadyExists) return failed("could not be made", made.error());
      notes.push_back(set_aside_for
                          ? fmt::format("{}: set aside ({}), and the name was taken again", label, *set_aside_for)
                          : fmt::format("{}: the name was taken while it was made", label));
      if (pass == kPasses - 1) return taken_three_times();
      continue;
    }

    // A created folder that does not read back as the service's own is an error, not a reason to
    // try again.
    auto back = system_->read_owner_and_dacl(path);
    if (!back) return failed("could not be read once made", back.error());
    std::optional<std::string> mismatch =
        back->exists ? folder_security_mismatch(*back, *expected) : std::optional<std::string>("it is not there");
    if (mismatch) {
      return std::unexpected(IoError::with_message(
          IoErrorKind::Other,
          fmt::format("{}: made, but it does not read back as the service's own ({})", label, *mismatch)));
    }
    notes.push_back(set_aside_for ? fmt::format("{}: set aside ({}) and made", label, *set_aside_for)
                                  : fmt::format("{}: made", label));
    return notes;
  }
  return taken_three_times();
}

// The data folder goes first because the logs folder sits inside it; if the data folder fails, the
// logs folder is not tried.
IoResult<std::vector<std::string>> SecuredFolders::make_service_folders_safe(const fs::path& data_folder) const {
  auto notes = make_folder_safe(data_folder, "data folder", kDataFolderSddl);
  if (!notes) return notes;
  auto logs = make_folder_safe(data_folder / "logs", "logs folder", kLogsFolderSddl);
  if (!logs) return logs;
  // The notes of both folders are returned together, data folder first.
  notes->insert(notes->end(), logs->begin(), logs->end());
  return notes;
}

}  // namespace hoplark::host
