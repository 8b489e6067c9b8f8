/*
 * Pure helpers for the install job, computed from their arguments alone: fmt builds names and SDDL
 * text, paths are joined and trimmed as UTF-16, nettle's SHA-256 rechecks the written database,
 * and error codes are folded into one Windows code. None of them calls the system, so native tests
 * can call each one directly.
 */
#include "command/install_plan.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>
#include <nettle/sha2.h>

#include "base/utf8.h"

namespace hoplark::setup {

bool is_installed_exit(std::uint32_t exit_code) {
  return exit_code == kExitSuccess || exit_code == kExitRebootInitiated || exit_code == kExitRebootRequired;
}

std::uint32_t windows_code(std::uint32_t code_or_hresult) {
  // Only the top half is tested: 0x80070005 gives 5, while 0x80004005 is kept whole because its
  // top half is 0x8000.
  if ((code_or_hresult & 0xFFFF0000u) == 0x80070000u) return code_or_hresult & 0xFFFFu;
  return code_or_hresult;
}

std::uint32_t io_error_code(const IoError& error) {
  return error.windows_code().value_or(kErrorWithoutCode);
}

std::expected<void, std::uint32_t> digest_matches(std::span<const std::uint8_t> bytes,
                                                  std::span<const std::uint8_t, 32> expected) {
  if (bytes.empty()) return std::unexpected(kErrorInvalidData);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  // The span's fixed extent of 32 matches SHA256_DIGEST_SIZE, so std::equal compares the whole
  // digest and reads no further.
  if (!std::equal(expected.begin(), expected.end(), digest)) return std::unexpected(kErrorInvalidData);
  return {};
}

std::uint32_t private_folder_number(std::uint32_t process_id, std::uint32_t attempt, std::uint64_t counter) {
  // The product is taken in 64 bits and cut to its low 32, so neighbouring tries differ in many
  // bits; try 0 adds nothing.
  std::uint32_t spread = static_cast<std::uint32_t>(std::uint64_t{attempt} * 0x9E3779B9u);
  // Rotating by 16 swaps the halves: process id 0x00001234 becomes 0x12340000, so the id's varying
  // low bits leave the low half to the counter.
  return std::rotl(process_id, 16) ^ spread ^ static_cast<std::uint32_t>(counter);
}

std::string private_folder_name(std::uint32_t number) {
  // Zero padding keeps the length fixed: 0xAB gives "Hoplark-Setup-000000AB".
  return fmt::format("Hoplark-Setup-{:08X}", number);
}

std::string private_folder_sddl(std::string_view user_sid) {
  return fmt::format("D:P(A;OICI;FA;;;{})(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", user_sid);
}

std::string database_file_name(const Version& version) {
  return fmt::format("Hoplark-{}.msi", version.to_string());
}

std::u16string join_path(std::u16string_view base, std::string_view name) {
  std::u16string out(base);
  // "C:\d" and "C:\d\" both give "C:\d\name"; an empty base gives just the name.
  if (!out.empty() && out.back() != u'\\') out.push_back(u'\\');
  out += utf16_from_utf8(name);
  return out;
}

std::u16string strip_verbatim_prefix(std::u16string_view path) {
  constexpr std::u16string_view kUnc = u"\\\\?\\UNC\\";
  constexpr std::u16string_view kVerbatim = u"\\\\?\\";
  // The UNC form is checked first because it also starts with the plain verbatim prefix; checked
  // second, "\\?\UNC\s\x" would become "UNC\s\x".
  if (path.starts_with(kUnc)) return u"\\\\" + std::u16string(path.substr(kUnc.size()));
  if (path.starts_with(kVerbatim)) return std::u16string(path.substr(kVerbatim.size()));
  return std::u16string(path);
}

std::u16string log_path_beside(std::u16string_view database_path) {
  std::size_t slash = database_path.rfind(u'\\');
  // "C:\d\a.msi" has its last backslash at index 4 and keeps "C:\d\"; a path with no backslash
  // gives the bare "install.log".
  std::u16string out(slash == std::u16string_view::npos ? std::u16string_view() : database_path.substr(0, slash + 1));
  out += u"install.log";
  return out;
}

std::optional<std::u16string> msiexec_arguments(std::u16string_view database_path, std::u16string_view log_path) {
  // The explicit length of 2 puts the NUL in the set; a literal alone would end at it.
  auto unsafe = [](std::u16string_view p) { return p.find_first_of(std::u16string_view(u"\"\0", 2)) != p.npos; };
  if (unsafe(database_path) || unsafe(log_path)) return std::nullopt;
  std::u16string line = u"/i \"";
  line += database_path;
  line += u"\" /qn /norestart /l*v! \"";
  line += log_path;
  line += u"\"";
  return line;
}

std::string log_display_path(bool in_temp, std::string_view folder_name) {
  return fmt::format("{}\\{}\\install.log", in_temp ? "Temp" : "AppData\\Local", folder_name);
}

}  // namespace hoplark::setup
