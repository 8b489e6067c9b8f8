/*
 * On Linux, ControlClient::connect goes through a ClientSystem that finds no service: every open
 * fails as file not found, no service process id is known, and waiting for an instance returns at
 * once.
 */
#include "control/control_client.h"
#include "control/control_server.h"

namespace hoplark::host {

namespace {

// Linux runs no service and so serves no control pipe.
class NoServiceSystem final : public ClientSystem {
 public:
  bool running_as_system() override { return false; }
  IoResult<std::unique_ptr<ClientPipe>> open(std::string_view) override {
    return std::unexpected(IoError::from_windows(kErrorFileNotFound));
  }
  void wait_for_free_instance(std::string_view, std::chrono::milliseconds) override {}
  std::optional<std::uint32_t> service_process_id() override { return std::nullopt; }
};

}  // namespace

std::expected<ControlClient, ClientError> ControlClient::connect() {
  NoServiceSystem system;
  return connect(system, kControlPipeName);
}

}  // namespace hoplark::host
