// The Linux stand-ins for the system data: the user's folder, and elevation
// facts of a desktop without an elevated window to worry about.
#include <unistd.h>

#include <cstdlib>

#include "sysdata/sysdata.h"

namespace hoplark::host {

namespace {

class PosixProcessFacts final : public ProcessFacts {
 public:
  std::expected<bool, std::string> self_elevated() const override { return ::geteuid() == 0; }
  std::optional<std::uint32_t> foreground_process() const override { return std::nullopt; }
  std::expected<bool, std::string> process_elevated(std::uint32_t) const override { return false; }
};

const char* non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

}  // namespace

std::shared_ptr<const ProcessFacts> system_process_facts() {
  static const auto facts = std::make_shared<const PosixProcessFacts>();
  return facts;
}

// LOCALAPPDATA when it is set (tests point it elsewhere), else the XDG data folder.
IoResult<std::filesystem::path> local_app_data_dir() {
  if (const char* v = non_empty_env("LOCALAPPDATA")) return std::filesystem::path(v) / "Hoplark";
  if (const char* v = non_empty_env("XDG_DATA_HOME")) return std::filesystem::path(v) / "Hoplark";
  if (const char* v = non_empty_env("HOME")) return std::filesystem::path(v) / ".local" / "share" / "Hoplark";
  return std::unexpected(IoError::with_message(IoErrorKind::NotFound, "LOCALAPPDATA is not set"));
}

}  // namespace hoplark::host
