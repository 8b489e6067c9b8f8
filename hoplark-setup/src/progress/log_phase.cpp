/*
 * Turns the raw bytes of an msiexec log into text and finds the furthest milestone in it. Each
 * search starts where the previous milestone was found, using find_from's offsets relative to a
 * cursor.
 */
#include "progress/log_phase.h"

#include "base/bytes.h"
#include "base/utf8.h"

namespace hoplark::setup {

std::string decode_log(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    auto body = bytes.subspan(2);
    std::u16string units(body.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<char16_t>(load_le16(body.data() + 2 * i));
    }
    return utf8_from_utf16(units);
  }
  return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> find_from(std::string_view text, std::size_t cursor, std::string_view needle) {
  // A cursor past the end yields none.
  if (cursor > text.size()) return std::nullopt;
  std::size_t at = text.find(needle, cursor);
  if (at == std::string_view::npos) return std::nullopt;
  return at - cursor;
}

InstallPhase log_phase(std::string_view text) {
  std::size_t cursor = 0;
  InstallPhase phase = InstallPhase::Preparing;
  // An installation with nothing to remove may never mention it.
  if (auto at = find_from(text, cursor, "RemoveExistingProducts")) {
    phase = InstallPhase::RemovingOld;
    // The cursor moves to the start of the match, not past it.
    cursor += *at;
  }
  auto copying = find_from(text, cursor, "Executing op: FileCopy(");
  if (!copying) return phase;
  cursor += *copying;
  auto starting = find_from(text, cursor, "ActionStart(Name=StartServices");
  // Example: a log with RemoveExistingProducts, then FileCopy( but no StartServices, yields
  // CopyingFiles; without FileCopy it stays RemovingOld even if StartServices appears.
  if (!starting) return InstallPhase::CopyingFiles;
  cursor += *starting;
  auto registering = find_from(text, cursor, "ActionStart(Name=RegisterProduct");
  // Either action counts as registering, in whichever order they appear after StartServices.
  auto publishing = find_from(text, cursor, "ActionStart(Name=PublishProduct");
  if (!registering && !publishing) return InstallPhase::StartingService;
  return InstallPhase::Registering;
}

}  // namespace hoplark::setup
