/*
 * Writes the content to a side file created as New, flushes and closes it, and only then moves it
 * over the target, so readers see the old file or the whole new one.
 */
#include "files/atomic_write.h"

#include "base/files.h"

namespace hoplark::host {

namespace fs = std::filesystem;

IoResult<void> write_file_atomic(const FileLayer& files, const fs::path& path, std::string_view bytes) {
  auto side = path;
  side += ".writing";
  (void)files.remove_file(side);  // usually there is none
  auto writer = files.create(side, CreateMode::New);
  if (!writer) return std::unexpected(writer.error());
  auto written = (*writer)->write_all(bytes);
  if (written) written = (*writer)->write_all("\n");
  if (written) written = (*writer)->flush();
  // On any write or flush failure the partial side file is closed and removed, and the target is
  // left untouched.
  if (!written) {
    (void)(*writer)->close();
    (void)files.remove_file(side);
    return written;
  }
  if (auto closed = (*writer)->close(); !closed) return closed;
  return files.move(side, path, MoveMode::Replace);
}

IoResult<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  return write_file_atomic(*system_files(), path, bytes);
}

}  // namespace hoplark::host
