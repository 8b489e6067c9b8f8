// The control pipe's client on Windows: opening the pipe with identification
// only, the server's and the service's process ids, and a watch that tells a
// window of every new status.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "control/control_client.h"
#include "control/win/service_queries.h"

namespace hoplark::host::win {

class WindowsClientSystem final : public ClientSystem {
 public:
  // `service_pid` stands in for the service query where a test serves the
  // pipe itself; tests shorten the 10 s read limit too.
  explicit WindowsClientSystem(
      std::function<std::optional<std::uint32_t>()> service_pid = ::hoplark::host::win::service_process_id,
      std::chrono::nanoseconds read_limit = kClientReadLimit)
      : service_pid_(std::move(service_pid)), read_limit_(read_limit) {}

  bool running_as_system() override;
  IoResult<std::unique_ptr<ClientPipe>> open(std::string_view name) override;
  void wait_for_free_instance(std::string_view name, std::chrono::milliseconds limit) override;
  std::optional<std::uint32_t> service_process_id() override { return service_pid_(); }

 private:
  std::function<std::optional<std::uint32_t>()> service_pid_;
  std::chrono::nanoseconds read_limit_;
};

// The watch of the service's tray and the pairing command: every status is
// stored in the slot, then WM_APP+2 is posted to `window`.
IoError watch_for_window(ControlClient client, StatusSlot& slot, HWND window);

}  // namespace hoplark::host::win
