/*
 * Checks that the sink from open_tray_log appends each line to Hoplark/tray.log under the folder
 * LOCALAPPDATA names, making that folder when missing, and that it drops lines when the folder
 * cannot be made. LocalAppData points the variable at a temporary folder for one scope, then
 * restores or unsets it.
 */
#include "windowing/tray_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base_testing/files.h"
#include "base_testing/temp_dir.h"

namespace hoplark::host {
namespace {

namespace fs = std::filesystem;

// Sets LOCALAPPDATA for the test and puts the old value back.
class LocalAppData {
 public:
  explicit LocalAppData(const fs::path& folder) {
    if (const char* v = std::getenv("LOCALAPPDATA")) saved_ = v;
    // The third argument 1 overwrites any existing value, which the constructor has already kept
    // in saved_.
    setenv("LOCALAPPDATA", folder.c_str(), 1);
  }
  ~LocalAppData() {
    if (saved_) {
      setenv("LOCALAPPDATA", saved_->c_str(), 1);
    } else {
      unsetenv("LOCALAPPDATA");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(OpenTrayLog, WritesTrayLogInTheUsersHoplarkFolderMakingItWhenMissing) {
  hoplark::base_testing::TempDir dir;
  const fs::path root = dir.path() / "local";
  {
    LocalAppData env(root);
    // The inner scope ends the environment change before the file is read back.
    open_tray_log()("pair: asking for approval");
  }
  const auto text = hoplark::base_testing::read_file(root / "Hoplark" / "tray.log");
  EXPECT_NE(text.find(" pair: asking for approval\n"), std::string::npos) << text;
}

TEST(OpenTrayLog, AFolderThatCannotBeMadeGivesASinkThatDropsEveryLine) {
  hoplark::base_testing::TempDir dir;
  const fs::path root = dir.path() / "local";
  // A plain file at root makes root/Hoplark impossible to create, since no folder can be made
  // inside a file.
  std::ofstream(root) << "a file where the folder would be";
  {
    LocalAppData env(root);
    open_tray_log()("dropped");
  }
  EXPECT_TRUE(fs::is_regular_file(root));
}

}  // namespace
}  // namespace hoplark::host
