// The few file operations that portable code needs, with Windows semantics on
// both builds: an append-only file shared for reading, writing and deleting,
// a rename that replaces its target, and folder creation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace hoplark {

class AppendFile {
 public:
  // Opens for appending, creating the file when missing.
  static IoResult<AppendFile> open(const std::filesystem::path& path);

  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  ~AppendFile();

  IoResult<std::uint64_t> length() const;
  // Writes every byte, repeating partial writes.
  IoResult<void> write_all(std::string_view bytes);

 private:
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_;
};

IoResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Creates the folder and every missing ancestor; an existing folder is fine.
IoResult<void> create_folders(const std::filesystem::path& path);
// The file name as UTF-8, with U+FFFD for what is not valid Unicode.
std::string file_name_text(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace hoplark
