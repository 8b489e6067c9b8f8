// The folder guard on real folders: a kit in the temporary folder of the
// person running the checks, who may change the folders on the way to it,
// and a junction on the way, which the guard follows before it checks. The
// first runs under Wine too, whose files all belong to the user; Wine makes
// no junctions.
#include "real_windows/win/folder_guard.h"

#include <windows.h>

#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/win/handles.h"
#include "base_testing/temp_dir.h"
#include "real_windows/win/real_windows.h"

namespace hoplark::host::real {
namespace {

using hoplark::base_testing::TempDir;

// A junction (a mount point reparse point) at `link` to the folder `target`.
bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  hoplark::win::OwnedHandle handle(CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return false;
  const std::wstring print = std::filesystem::absolute(target).wstring();
  const std::wstring substitute = L"\\??\\" + print;
  const auto substitute_bytes = static_cast<USHORT>(substitute.size() * sizeof(wchar_t));
  const auto print_bytes = static_cast<USHORT>(print.size() * sizeof(wchar_t));
  // The tag, the data's size and a reserved word, then the two names' places
  // and the names, each ended by a null.
  std::vector<unsigned char> buffer(16 + substitute_bytes + 2 + print_bytes + 2, 0);
  auto put16 = [&](std::size_t at, USHORT value) { std::memcpy(buffer.data() + at, &value, sizeof value); };
  const ULONG tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, static_cast<USHORT>(buffer.size() - 8));
  put16(8, 0);
  put16(10, substitute_bytes);
  put16(12, static_cast<USHORT>(substitute_bytes + 2));
  put16(14, print_bytes);
  std::memcpy(buffer.data() + 16, substitute.data(), substitute_bytes);
  std::memcpy(buffer.data() + 16 + substitute_bytes + 2, print.data(), print_bytes);
  DWORD returned = 0;
  return DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                         nullptr, 0, &returned, nullptr) != FALSE;
}

// The account this program runs as, named as the guard names accounts.
std::string own_account() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "?";
  hoplark::win::OwnedHandle owned(token);
  std::vector<unsigned char> user(256);
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size)) return "?";
  wchar_t name[256], domain[256];
  DWORD name_size = 256, domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, name, &name_size, domain,
                         &domain_size, &use))
    return "?";
  return hoplark::win::utf8_of_lossy(domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name));
}

std::string text_of_path(const std::filesystem::path& path) {
  return hoplark::win::utf8_of_lossy(path.wstring());
}

TEST(RealFolderGuardTest, AKitInTheTemporaryFolderIsRefusedForTheFolderAboveIt) {
  TempDir temporary;
  const auto kit = temporary.path() / L"kit";
  std::filesystem::create_directory(kit);
  const auto above = final_folder_path(temporary.path());
  ASSERT_TRUE(above) << above.error();

  const auto guarded = trusted_final_folder(kit);
  ASSERT_FALSE(guarded) << "a kit in the temporary folder passed as " << text_of_path(*guarded);
  std::printf("  %s\n", guarded.error().c_str());
  // Its user may rename the folder above (their own, or one that inherits
  // their full control) and put another kit in its place.
  EXPECT_TRUE(guarded.error().starts_with("refused: " + text_of_path(*above) + " may be renamed or re-pointed by "))
      << guarded.error();
  EXPECT_NE(guarded.error().find(own_account()), std::string::npos) << guarded.error();
}

TEST(RealFolderGuardTest, AJunctionOnTheWayIsFollowedBeforeTheCheck) {
  TempDir temporary;
  const auto real = temporary.path() / L"real";
  std::filesystem::create_directories(real / L"kit");
  const auto link = temporary.path() / L"link";
  if (!make_junction(link, real)) {
    const DWORD error = GetLastError();
    HOPLARK_SKIP_UNDER_WINE("Wine makes no junctions");
    FAIL() << "the junction could not be made (" << error << ")";
  }
  const auto through = final_folder_path(link / L"kit");
  const auto direct = final_folder_path(real / L"kit");
  const auto real_final = final_folder_path(real);
  ASSERT_TRUE(through && direct && real_final);
  EXPECT_EQ(*through, *direct);

  // What is checked, and named, is where the junction leads.
  const auto guarded = trusted_final_folder(link / L"kit");
  ASSERT_FALSE(guarded) << "a kit in the temporary folder passed as " << text_of_path(*guarded);
  EXPECT_TRUE(guarded.error().starts_with("refused: " + text_of_path(*real_final) + " ")) << guarded.error();
  EXPECT_EQ(guarded.error().find("\\link"), std::string::npos) << guarded.error();
  RemoveDirectoryW(link.c_str());
}

}  // namespace
}  // namespace hoplark::host::real
