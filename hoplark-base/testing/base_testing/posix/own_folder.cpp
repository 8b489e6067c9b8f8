#include <filesystem>

#include "base_testing/build_paths.h"

namespace hoplark::base_testing {

std::filesystem::path own_folder() {
  // Linux names the running program's file here, whatever folder it was started from.
  static const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return folder;
}

}  // namespace hoplark::base_testing
