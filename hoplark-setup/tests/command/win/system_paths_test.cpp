/*
 * Tests the Windows path helpers on a real folder under the local application data folder, holding
 * one empty file made fresh for each test. It covers telling folders from files, resolving an open
 * handle to its final path, deriving the log path beside a database, removing a folder, and
 * finding the system folders.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <shlobj.h>

#include "base/win/handles.h"
#include "command/install_plan.h"
#include "command/win/system_paths.h"
#include "command/win/wide.h"

namespace hoplark::setup {
namespace {

// A folder of this test's own under the local application data folder.
class SystemPathsTest : public ::testing::Test {
 protected:
  // The result of CreateDirectoryW is ignored, so a folder left over from an earlier run is
  // reused. CREATE_ALWAYS truncates a leftover file, and the handle closes at the end of scope,
  // leaving the file empty.
  void SetUp() override {
    auto local = known_folder(FOLDERID_LocalAppData);
    ASSERT_TRUE(local);
    folder_ = *local + L"\\hoplark-setup-system-paths-test";
    CreateDirectoryW(folder_.c_str(), nullptr);
    file_ = folder_ + L"\\Hoplark-0.4.3.msi";
    win::OwnedHandle f(
        CreateFileW(file_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(f.valid());
  }
  void TearDown() override {
    // The file goes first, since remove_folder leaves a folder that still holds anything.
    delete_file(file_);
    remove_folder(folder_);
  }
  std::wstring folder_;
  std::wstring file_;
};

TEST_F(SystemPathsTest, TellsFoldersFromFiles) {
  EXPECT_TRUE(is_plain_directory(folder_));
  EXPECT_FALSE(is_plain_directory(file_));
  EXPECT_FALSE(is_plain_directory(folder_ + L"\\missing"));
  EXPECT_TRUE(is_regular_file(file_));
  EXPECT_FALSE(is_regular_file(folder_));
  EXPECT_FALSE(is_regular_file(folder_ + L"\\missing"));
}

TEST_F(SystemPathsTest, FinalPathOfAnOpenFileNamesIt) {
  win::OwnedHandle f(CreateFileW(file_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(f.valid());
  auto path = final_path(f.get());
  ASSERT_TRUE(path);
  // The final path may carry a verbatim prefix, so it is stripped. The comparison ignores case
  // because the resolved name need not keep the case it was created with.
  std::u16string plain = strip_verbatim_prefix(from_wide(*path));
  EXPECT_EQ(CompareStringOrdinal(wide(plain), -1, file_.c_str(), -1, TRUE), CSTR_EQUAL);
  // plain ends in "\Hoplark-0.4.3.msi"; the last 17 characters are the file name, so the result
  // from that index must read "install.log". The log takes the file's place in the same folder.
  EXPECT_EQ(log_path_beside(plain).substr(plain.size() - 17), u"install.log");
}

TEST_F(SystemPathsTest, RemoveFolderLeavesAFolderThatIsNotEmpty) {
  remove_folder(folder_);
  EXPECT_TRUE(is_plain_directory(folder_));
  delete_file(file_);
  remove_folder(folder_);
  EXPECT_FALSE(is_plain_directory(folder_));
}

TEST(SystemFoldersTest, AreFound) {
  auto system = system_directory();
  ASSERT_TRUE(system);
  // The last 9 characters must be "\system32" in any case.
  EXPECT_EQ(CompareStringOrdinal(system->c_str() + system->size() - 9, -1, L"\\system32", -1, TRUE), CSTR_EQUAL);
  EXPECT_TRUE(is_plain_directory(*system));
  auto program_files = known_folder(FOLDERID_ProgramFiles);
  ASSERT_TRUE(program_files);
  EXPECT_TRUE(is_plain_directory(*program_files));
}

}  // namespace
}  // namespace hoplark::setup
