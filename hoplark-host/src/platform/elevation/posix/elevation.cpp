// The Linux stand-in for elevation facts: a desktop without an elevated
// window to worry about.
#include <unistd.h>

#include "elevation/elevation.h"

namespace hoplark::host {

namespace {

class PosixProcessFacts final : public ProcessFacts {
 public:
  Result<bool> self_elevated() const override { return ::geteuid() == 0; }
  std::optional<std::uint32_t> foreground_process() const override { return std::nullopt; }
  Result<bool> process_elevated(std::uint32_t) const override { return false; }
};

}  // namespace

std::shared_ptr<const ProcessFacts> system_process_facts() {
  static const auto facts = std::make_shared<const PosixProcessFacts>();
  return facts;
}

}  // namespace hoplark::host
