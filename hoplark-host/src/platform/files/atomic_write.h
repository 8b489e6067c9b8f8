// Writing a whole small file so that a crash leaves the old content or the new.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "files/file_layer.h"

namespace hoplark::host {

// Writes the file through a ".writing" side file: the bytes and a line feed,
// flushed, then moved over the path. A side file left by a crash is removed
// first.
IoResult<void> write_file_atomic(const FileLayer& files, const std::filesystem::path& path, std::string_view bytes);
IoResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace hoplark::host
