/*
 * Builds the records store on FileLayer. Names are checked to be one plain file name, and file
 * operations are retried through the sleep hook when sharing conflicts occur. A write lands in a
 * ".saving" side file that is then moved over the record, and an undecodable record is moved to a
 * time-stamped set-aside name. Sealed records pass through the Sealer, and open_sealed uses
 * is_not_now and a seal-and-open self test to sort failures into "may open later" and "never".
 * SystemRecords forwards to one Records after a pipe-client check. The Run-value comparison uses
 * Unicode full lower-casing.
 */
#include "state/records.h"

#include <array>
#include <thread>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/bytes.h"
#include "base/files.h"
#include "base/utf8.h"
#include "pipes/pipe_client.h"

namespace hoplark::host {

namespace fs = std::filesystem;

void system_sleep(std::chrono::nanoseconds duration) {
  std::this_thread::sleep_for(duration);
}

// For example, name "phones", stamp 5 and ext "dpapi" give "phones.unreadable-5.dpapi" for n = 0
// and "phones.unreadable-5-2.dpapi" for n = 2.
std::string set_aside_file_name(std::string_view name, std::uint64_t stamp, std::uint64_t n, std::string_view ext) {
  if (n == 0) return fmt::format("{}.unreadable-{}.{}", name, stamp, ext);
  return fmt::format("{}.unreadable-{}-{}.{}", name, stamp, n, ext);
}

namespace {

IoError plain_name_refusal() {
  return IoError::with_message(IoErrorKind::InvalidInput, "a record name is one plain file name");
}

// The explicit length 4 keeps the NUL inside the set; a view built from the C string alone would
// stop before it.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Codes that say the sealed record may open on a later try.
bool is_not_now(std::uint32_t hresult) {
  // Only these codes count as temporary; every other code leads open_sealed to run the self test.
  switch (hresult) {
    case 0x80070008:  // not enough memory
    case 0x8007000E:  // out of memory
    case 0x800705AA:  // insufficient system resources
    case 0x800705B4:  // time-out
    case 0x800706BA:  // RPC server unavailable
    case 0x800706BB:  // RPC server too busy
    case 0x800706BE:  // remote procedure call failed
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kSelfTestSample = "Hoplark checks that it can seal and open";
static_assert(kSelfTestSample.size() == 40);

// Set-aside candidates for one second.
constexpr std::uint64_t kSetAsideNames = 1000;

}  // namespace

Records::Records(fs::path folder, std::shared_ptr<const Sealer> sealer, std::shared_ptr<const FileLayer> files,
                 SleepHook sleep, std::shared_ptr<const Clock> clock)
    : folder_(std::move(folder)),
      sealer_(std::move(sealer)),
      files_(std::move(files)),
      sleep_(std::move(sleep)),
      clock_(std::move(clock)) {}

// For example, "phones" and "dpapi" give folder/phones.dpapi.
IoResult<fs::path> Records::record_path(std::string_view name, std::string_view ext) const {
  if (!is_plain_name(name)) return std::unexpected(plain_name_refusal());
  return folder_ / path_from_utf8(fmt::format("{}.{}", name, ext));
}

// A missing file gives an empty optional rather than an error, which lets callers treat "no record
// yet" as normal.
IoResult<std::optional<std::string>> Records::read(const fs::path& path) const {
  auto bytes = retrying<std::string>(sleep_, retry_on_sharing, [&] { return files_->read_all(path); });
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error().kind() == IoErrorKind::NotFound) return std::optional<std::string>();
  return std::unexpected(bytes.error());
}

// Write, flush and close are retried as one unit, so each retry truncates and rewrites the side
// file. The move into place also retries on access denied, and readers only ever see the old bytes
// or the new ones.
IoResult<void> Records::write_atomic(const fs::path& path, std::string_view bytes) const {
  if (auto made = files_->create_folders(path.parent_path()); !made) return made;
  auto side = path;
  side += ".saving";

  auto written = retrying<void>(sleep_, retry_on_sharing, [&]() -> IoResult<void> {
    auto writer = files_->create(side, CreateMode::Truncate);
    if (!writer) return std::unexpected(writer.error());
    if (auto r = (*writer)->write_all(bytes); !r) return r;
    if (auto r = (*writer)->flush(); !r) return r;
    return (*writer)->close();
  });
  if (!written) return written;  // the side file stays; the next write truncates it

  auto moved =
      retrying<void>(sleep_, retry_on_sharing_or_denied, [&] { return files_->move(side, path, MoveMode::Replace); });
  // The removal result is ignored; the move's error is the one returned.
  if (!moved) (void)files_->remove_file(side);
  return moved;
}

// Candidates n = 0 to 999 all share one clock stamp. Because the move never replaces, an earlier
// set-aside file is never overwritten: AlreadyExists goes on to the next n, and any other error
// stops the loop.
IoResult<fs::path> Records::set_aside(std::string_view name, std::string_view ext) const {
  auto path = record_path(name, ext);
  if (!path) return std::unexpected(path.error());
  if (!files_->read_attributes(*path)) {
    // Whatever kept the attributes from being read, there is nothing to move.
    return std::unexpected(IoError::with_message(IoErrorKind::NotFound, ""));
  }
  auto stamp = clock_->unix_seconds();
  for (std::uint64_t n = 0; n < kSetAsideNames; ++n) {
    auto candidate = folder_ / path_from_utf8(set_aside_file_name(name, stamp, n, ext));
    auto moved = retrying<void>(sleep_, retry_on_sharing_or_denied,
                                [&] { return files_->move(*path, candidate, MoveMode::NoReplaceWriteThrough); });
    if (moved) return candidate;
    if (moved.error().kind() != IoErrorKind::AlreadyExists) return std::unexpected(moved.error());
  }
  return std::unexpected(
      IoError::with_message(IoErrorKind::AlreadyExists, "every set-aside name for this second is taken"));
}

IoResult<void> Records::set_aside(std::string_view name) const {
  auto moved = set_aside(name, kSealedExtension);
  if (!moved) return std::unexpected(moved.error());
  return {};
}

// A missing record returns an empty optional without calling the sealer; read errors pass through,
// and open failures carry open_sealed's kinds.
IoResult<std::optional<std::string>> Records::read_sealed(std::string_view name) const {
  auto path = record_path(name, kSealedExtension);
  if (!path) return std::unexpected(path.error());
  auto sealed = read(*path);
  if (!sealed || !*sealed) return sealed;
  auto plain = open_sealed(*sealer_, **sealed);
  if (!plain) return std::unexpected(plain.error());
  return std::optional<std::string>(std::move(*plain));
}

IoResult<void> Records::write_sealed(std::string_view name, std::string_view bytes) const {
  auto path = record_path(name, kSealedExtension);
  if (!path) return std::unexpected(path.error());
  // When sealing fails, nothing is written and the old record stays in place.
  auto sealed = sealer_->seal(bytes);
  if (!sealed) {
    return std::unexpected(IoError::with_message(IoErrorKind::Other,
                                                 fmt::format("it could not be sealed ({})", hex_code(sealed.error()))));
  }
  return write_atomic(*path, *sealed);
}

// The first open's failure is not trusted alone. A temporary code, or a self test that fails now,
// gives Other, meaning a later try may succeed. Only when sealing is shown to work and a second
// open still fails with a non-temporary code is the result InvalidData, meaning this account can
// never open it.
IoResult<std::string> open_sealed(const Sealer& sealer, std::string_view sealed) {
  auto not_now = [](std::uint32_t h) {
    return std::unexpected(
        IoError::with_message(IoErrorKind::Other, fmt::format("it could not be opened now ({})", hex_code(h))));
  };
  auto plain = sealer.open(sealed);
  if (plain) return std::move(*plain);
  auto first = plain.error();
  if (is_not_now(first)) return not_now(first);
  if (auto why = sealing_self_test(sealer)) {
    return std::unexpected(IoError::with_message(
        IoErrorKind::Other, fmt::format("it could not be opened ({}), and sealing does not work for this user now: {}",
                                        hex_code(first), *why)));
  }
  plain = sealer.open(sealed);
  if (plain) return std::move(*plain);
  if (is_not_now(plain.error())) return not_now(plain.error());
  return std::unexpected(IoError::with_message(
      IoErrorKind::InvalidData, fmt::format("this user can never open it ({})", hex_code(plain.error()))));
}

// The round trip must return exactly the sample's bytes; nullopt means sealing works for this user
// now.
std::optional<std::string> sealing_self_test(const Sealer& sealer) {
  auto sealed = sealer.seal(kSelfTestSample);
  if (!sealed) return fmt::format("sealing failed ({})", hex_code(sealed.error()));
  auto opened = sealer.open(*sealed);
  if (!opened) return fmt::format("opening failed ({})", hex_code(opened.error()));
  if (*opened != kSelfTestSample) return "opening gave back other bytes";
  return std::nullopt;
}

IoError pipe_client_refusal() {
  return IoError::with_message(IoErrorKind::PermissionDenied,
                               "the service's records are never read or written while it acts as a pipe client");
}

// This check runs before every access, so no record call ever happens on a pipe-client thread.
IoResult<std::optional<std::string>> SystemRecords::get(std::string_view name) const {
  if (acting_as_pipe_client()) return std::unexpected(pipe_client_refusal());
  return records_.get(name);
}

IoResult<void> SystemRecords::put(std::string_view name, std::string_view bytes) const {
  if (acting_as_pipe_client()) return std::unexpected(pipe_client_refusal());
  return records_.put(name, bytes);
}

IoResult<void> SystemRecords::set_aside(std::string_view name) const {
  if (acting_as_pipe_client()) return std::unexpected(pipe_client_refusal());
  return records_.set_aside(name);
}

namespace {

// Unicode's full lower-casing: the simple mapping of each code point, with
// the two mappings that differ in full form — U+0130 becomes "i" and a
// combining dot, and a capital sigma that ends a word becomes final sigma.
bool is_cased(char32_t cp) {
  // A code point counts as cased when either case mapping changes it.
  return utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp) ||
         utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp);
}

// Case-ignorable means the listed apostrophes and punctuation plus the categories Mn, Me, Cf, Lm
// and Sk; these are skipped when looking for a cased neighbour.
bool is_case_ignorable(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cp == U'\'' || cp == U'.' || cp == U':' || cp == U'^' || cp == U'`' || cp == 0x00B7 || cp == 0x2019 ||
         cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// Bad UTF-8 is repaired first; if decoding still fails, the text lowers to an empty string.
std::string full_lower(std::string_view text) {
  auto cps = decode_utf8(to_valid_utf8(text)).value_or(std::u32string());
  std::u32string out;
  out.reserve(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    char32_t cp = cps[i];
    if (cp == 0x0130) {
      out += U"i\u0307";
      continue;
    }
    // For example, in "ΟΔΟΣ" the last Σ has a cased letter before it and none after, so it becomes
    // ς; a lone "Σ" becomes σ because nothing cased comes before it.
    if (cp == 0x03A3) {
      auto cased_before = [&] {
        for (std::size_t j = i; j-- > 0;) {
          if (is_case_ignorable(cps[j])) continue;
          return is_cased(cps[j]);
        }
        return false;
      };
      auto cased_after = [&] {
        for (std::size_t j = i + 1; j < cps.size(); ++j) {
          if (is_case_ignorable(cps[j])) continue;
          return is_cased(cps[j]);
        }
        return false;
      };
      out.push_back(cased_before() && !cased_after() ? char32_t{0x03C2} : char32_t{0x03C3});
      continue;
    }
    // Every other code point takes utf8proc's simple one-to-one mapping.
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return encode_utf8(out);
}

}  // namespace

// The value is trimmed of white space, one pair of surrounding quotes is removed, and both sides
// are full lower-cased, so "  \"C:\\App\\Host.exe\" " matches "c:\\app\\host.exe". A value that is
// empty after trimming or unquoting never matches.
bool run_value_is_this_exe(std::string_view value, std::string_view exe_path) {
  auto cps = decode_utf8(to_valid_utf8(value)).value_or(std::u32string());
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_white_space(cps[begin])) ++begin;
  while (end > begin && is_white_space(cps[end - 1])) --end;
  std::u32string_view trimmed = std::u32string_view(cps).substr(begin, end - begin);
  if (trimmed.empty()) return false;
  // Requiring size > 1 keeps a lone quote character from being taken as a pair.
  if (trimmed.size() > 1 && trimmed.front() == U'"' && trimmed.back() == U'"') {
    trimmed = trimmed.substr(1, trimmed.size() - 2);
    if (trimmed.empty()) return false;
  }
  return full_lower(encode_utf8(trimmed)) == full_lower(exe_path);
}

}  // namespace hoplark::host
