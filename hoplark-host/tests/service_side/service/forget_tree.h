// The tree the clean-up is tried on, in a folder of the test's own: a
// ProgramData folder to clean and, beside it, an outside folder whose files
// nothing may touch, however the links inside ProgramData point at them.
#pragma once

#include <filesystem>
#include <fstream>

#include "base_testing/temp_dir.h"

namespace hoplark::host {

struct ForgetTree {
  ForgetTree() {
    std::filesystem::create_directories(program_data);
    std::filesystem::create_directories(outside / "deep");
    std::ofstream(outside / "keep.txt") << "data";
    std::ofstream(outside / "deep" / "keep2.txt") << "data";
  }

  hoplark::base_testing::TempDir dir;
  std::filesystem::path program_data = dir.path() / "ProgramData";
  std::filesystem::path outside = dir.path() / "outside";
};

}  // namespace hoplark::host
