/*
 * Checks that open_tray_log writes each line to tray.log under a Hoplark folder inside
 * LOCALAPPDATA, creating that folder when it is missing. It also checks that when a plain file
 * blocks the folder, the returned sink still accepts a line and leaves the file alone.
 * LocalAppData sets the variable for one scope and restores it afterwards, so results are read
 * with the environment put back.
 */
#include "tray/tray_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <unistd.h>

namespace hoplark::host {
namespace {

namespace fs = std::filesystem;

// Sets LOCALAPPDATA for the test and puts the old value back.
class LocalAppData {
 public:
  explicit LocalAppData(const fs::path& folder) {
    if (const char* v = std::getenv("LOCALAPPDATA")) saved_ = v;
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
  // The process id keeps parallel runs apart, and remove_all clears anything left by an earlier
  // run.
  const fs::path root = fs::temp_directory_path() / ("tray-log-" + std::to_string(::getpid()));
  fs::remove_all(root);
  {
    LocalAppData env(root);
    open_tray_log()("pair: asking for approval");
  }
  std::ifstream in(root / "Hoplark" / "tray.log");
  std::stringstream text;
  text << in.rdbuf();
  // The leading space and trailing newline require the text to appear as its own entry after a
  // prefix.
  EXPECT_NE(text.str().find(" pair: asking for approval\n"), std::string::npos) << text.str();
  fs::remove_all(root);
}

TEST(OpenTrayLog, AFolderThatCannotBeMadeGivesASinkThatDropsEveryLine) {
  const fs::path root = fs::temp_directory_path() / ("tray-log-file-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // A regular file at root makes creating root/Hoplark impossible.
  std::ofstream(root) << "a file where the folder would be";
  {
    LocalAppData env(root);
    open_tray_log()("dropped");
  }
  // The path is still a regular file, so the sink did not replace it with a folder.
  EXPECT_TRUE(fs::is_regular_file(root));
  fs::remove(root);
}

}  // namespace
}  // namespace hoplark::host
