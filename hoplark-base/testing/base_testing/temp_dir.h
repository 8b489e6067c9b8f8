// A folder of a test's own, with a random name so that test programs running
// at once never share one; it goes, with all it holds, when the test ends.
#pragma once

#include <filesystem>
#include <system_error>

#include "base/bytes.h"
#include "base/random.h"

namespace hoplark::base_testing {

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    auto tag = random_bytes<8>();
    path_ = base / ("hoplark-test-" + hex_lower(*tag));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace hoplark::base_testing
