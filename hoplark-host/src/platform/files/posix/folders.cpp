// The Linux stand-in for the user's folder.
#include <cstdlib>

#include "files/folders.h"

namespace hoplark::host {

namespace {

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

// LOCALAPPDATA when it is set (tests point it elsewhere), else the XDG data folder.
IoResult<std::filesystem::path> local_app_data_dir() {
  if (const char* v = non_empty_env("LOCALAPPDATA")) return std::filesystem::path(v) / "Hoplark";
  if (const char* v = non_empty_env("XDG_DATA_HOME")) return std::filesystem::path(v) / "Hoplark";
  if (const char* v = non_empty_env("HOME")) return std::filesystem::path(v) / ".local" / "share" / "Hoplark";
  return std::unexpected(IoError::with_message(IoErrorKind::NotFound, "LOCALAPPDATA is not set"));
}

}  // namespace hoplark::host
