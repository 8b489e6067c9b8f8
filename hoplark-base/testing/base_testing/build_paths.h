// Where a test program finds the programs and data it tests. The build
// compiles in each one's path as seen from the test program's own folder
// (hoplark_test_paths in cmake/hoplark.cmake), never the checkout's folder,
// so a test program compiles to the same object in every clone and the
// compiler cache serves them all.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hoplark::base_testing {

// The folder of the running program.
std::filesystem::path own_folder();

// A path the build gave relative to this program's folder, made whole.
inline std::string from_own_folder(std::string_view relative) {
  return (own_folder() / std::filesystem::path(relative)).lexically_normal().string();
}

}  // namespace hoplark::base_testing
