/*
 * Tests the install plan's helpers: folder numbers and names, the folder's security descriptor,
 * path joining and stripping, msiexec's command line, the mapping of error codes, and the check of
 * the database against its SHA-256 digest. sha256_of computes that digest with nettle,
 * independently of the code under test.
 */
#include <gtest/gtest.h>

#include <nettle/sha2.h>

#include <array>
#include <vector>

#include "base/utf8.h"
#include "command/install_plan.h"
#include "command/product.h"

namespace hoplark::setup {
namespace {

std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  std::array<std::uint8_t, 32> out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

TEST(InstallPlanTest, FolderNames) {
  // pid 0x00001234 rotated by 16 is 0x12340000; try 1 adds the golden ratio
  // constant; only the counter's low half counts.
  EXPECT_EQ(private_folder_number(0x1234, 0, 0), 0x12340000u);
  EXPECT_EQ(private_folder_number(0x1234, 1, 0), 0x12340000u ^ 0x9E3779B9u);
  EXPECT_EQ(private_folder_number(0x1234, 2, 0), 0x12340000u ^ 0x3C6EF372u);  // 2 x 0x9E3779B9, wrapped
  // 0xABCD0001 rotated by 16 is 0x0001ABCD; the counter's high half 0xFFFFFFFF is dropped, and its
  // low half 0x10 is combined in by XOR.
  EXPECT_EQ(private_folder_number(0xABCD0001, 0, 0xFFFFFFFF00000010ull), 0x0001ABCDu ^ 0x10u);
  EXPECT_EQ(private_folder_name(0x0001ABCD), "Hoplark-Setup-0001ABCD");
  // The number is written as eight upper-case hex digits, with leading zeros kept.
  EXPECT_EQ(private_folder_name(0xFFFFFFFF), "Hoplark-Setup-FFFFFFFF");
  EXPECT_EQ(private_folder_name(0), "Hoplark-Setup-00000000");
  // Sixteen tries in the same tick give sixteen names.
  std::vector<std::uint32_t> seen;
  for (std::uint32_t i = 0; i < 16; ++i) seen.push_back(private_folder_number(4321, i, 77));
  // After sorting, std::unique returns the end only when no two values are equal.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST(InstallPlanTest, FolderSecurityAndFileNames) {
  // A protected DACL that grants full access to the given SID, to SYSTEM and to the built-in
  // administrators, each inherited by files and subfolders.
  EXPECT_EQ(private_folder_sddl("S-1-5-21-1-2-3-1001"),
            "D:P(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  EXPECT_EQ(database_file_name(Version{0, 4, 3}), "Hoplark-0.4.3.msi");
  // Ties the embedded version text to 0.4.3, so a new product version means changing this line.
  EXPECT_EQ(database_file_name(*Version::parse(kOwnVersionText)), "Hoplark-0.4.3.msi");
}

TEST(InstallPlanTest, Paths) {
  EXPECT_EQ(join_path(u"C:\\Users\\a\\AppData\\Local", "Temp"), u"C:\\Users\\a\\AppData\\Local\\Temp");
  // No separator is added after a base that already ends in a backslash, and an empty base gives
  // the bare name.
  EXPECT_EQ(join_path(u"C:\\", "Temp"), u"C:\\Temp");
  EXPECT_EQ(join_path(u"", "Temp"), u"Temp");
  // The name is taken as UTF-8 and comes back as UTF-16: the two bytes C3 A9 become the single
  // unit U+00E9.
  EXPECT_EQ(join_path(u"C:\\x", "caf\xc3\xa9"), u"C:\\x\\caf\u00e9");

  EXPECT_EQ(strip_verbatim_prefix(u"\\\\?\\C:\\Temp\\a.msi"), u"C:\\Temp\\a.msi");
  // The verbatim UNC form becomes an ordinary UNC path; paths without the prefix pass through
  // unchanged.
  EXPECT_EQ(strip_verbatim_prefix(u"\\\\?\\UNC\\server\\share\\a.msi"), u"\\\\server\\share\\a.msi");
  EXPECT_EQ(strip_verbatim_prefix(u"C:\\Temp\\a.msi"), u"C:\\Temp\\a.msi");
  EXPECT_EQ(strip_verbatim_prefix(u"\\\\server\\share"), u"\\\\server\\share");

  EXPECT_EQ(log_path_beside(u"C:\\Temp\\Hoplark-Setup-0001ABCD\\Hoplark-0.4.3.msi"),
            u"C:\\Temp\\Hoplark-Setup-0001ABCD\\install.log");
  EXPECT_EQ(log_path_beside(u"\\\\server\\share\\Hoplark-0.4.3.msi"), u"\\\\server\\share\\install.log");
  // The file name is replaced by install.log, and a bare name gives a bare install.log.
  EXPECT_EQ(log_path_beside(u"Hoplark-0.4.3.msi"), u"install.log");

  // The flag chooses between a Temp-relative display path and one under AppData\Local.
  EXPECT_EQ(log_display_path(true, "Hoplark-Setup-0001ABCD"), "Temp\\Hoplark-Setup-0001ABCD\\install.log");
  EXPECT_EQ(log_display_path(false, "Hoplark-Setup-0001ABCD"), "AppData\\Local\\Hoplark-Setup-0001ABCD\\install.log");
}

TEST(InstallPlanTest, MsiexecArguments) {
  EXPECT_EQ(msiexec_arguments(u"C:\\Users\\A B\\Temp\\X\\Hoplark-0.4.3.msi", u"C:\\Users\\A B\\Temp\\X\\install.log"),
            u"/i \"C:\\Users\\A B\\Temp\\X\\Hoplark-0.4.3.msi\" /qn /norestart /l*v! "
            u"\"C:\\Users\\A B\\Temp\\X\\install.log\"");
  // A quote would end the quoted path and let the rest become arguments.
  EXPECT_EQ(msiexec_arguments(u"C:\\a\" /x \"b.msi", u"C:\\install.log"), std::nullopt);
  EXPECT_EQ(msiexec_arguments(u"C:\\a.msi", u"C:\\\"install.log"), std::nullopt);
  std::u16string with_nul = u"C:\\a";
  with_nul.push_back(u'\0');
  with_nul += u"b.msi";
  // An embedded NUL in either path is refused as well.
  EXPECT_EQ(msiexec_arguments(with_nul, u"C:\\install.log"), std::nullopt);
  EXPECT_EQ(msiexec_arguments(u"C:\\a.msi", with_nul), std::nullopt);
}

TEST(InstallPlanTest, ErrorCodes) {
  EXPECT_EQ(windows_code(0x800704C7u), 1223u);  // HRESULT_FROM_WIN32(ERROR_CANCELLED)
  // HRESULTs of the 0x8007 form carry a Windows error in their low 16 bits; codes of other forms
  // pass through unchanged.
  EXPECT_EQ(windows_code(0x80070005u), 5u);
  EXPECT_EQ(windows_code(1223u), 1223u);
  EXPECT_EQ(windows_code(0x80004005u), 0x80004005u);  // E_FAIL wraps no Windows error
  EXPECT_EQ(windows_code(0xC0000005u), 0xC0000005u);

  EXPECT_EQ(io_error_code(IoError::from_windows(32)), 32u);
  // An error with no Windows code maps to 29.
  EXPECT_EQ(io_error_code(IoError::with_message(IoErrorKind::Other, "short write")), 29u);
  EXPECT_EQ(io_error_code(IoError::from_errno(2)), 29u);  // no Windows code

  for (std::uint32_t code : {0u, 1641u, 3010u}) EXPECT_TRUE(is_installed_exit(code)) << code;
  for (std::uint32_t code : {1602u, 1603u, 1618u, 1u}) EXPECT_FALSE(is_installed_exit(code)) << code;
}

TEST(InstallPlanTest, DigestMatches) {
  std::vector<std::uint8_t> database(100'000);
  for (std::size_t i = 0; i < database.size(); ++i) database[i] = static_cast<std::uint8_t>(i * 7 + 3);
  auto digest = sha256_of(database);
  EXPECT_TRUE(digest_matches(database, digest));

  auto altered = database;
  // Flipping a single bit anywhere is enough to fail, with error 13.
  altered[54'321] ^= 0x01;
  EXPECT_EQ(digest_matches(altered, digest), std::unexpected(13u));
  auto cut = std::span(database).first(database.size() - 1);
  // Dropping only the last byte fails the same way.
  EXPECT_EQ(digest_matches(cut, digest), std::unexpected(13u));

  // Empty input never matches, not even the digest of nothing.
  auto of_nothing = sha256_of({});
  EXPECT_EQ(digest_matches({}, of_nothing), std::unexpected(13u));
}

}  // namespace
}  // namespace hoplark::setup
