// One client connection to the service's control pipe: it refuses to exist
// in a helper or a LocalSystem process, makes sure the pipe is served by the
// running service, then either asks one request at a time or follows the
// status in a watch that keeps a shared slot current.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/control.h"

namespace hoplark::host {

// Set by the helper entry before anything else: no helper ever opens the
// control pipe.
void set_in_helper_process();
bool in_helper_process();

inline constexpr std::uint32_t kClientOpenAttempts = 3;
inline constexpr std::chrono::milliseconds kBusyWait{2000};
inline constexpr std::chrono::seconds kClientReadLimit{10};
inline constexpr std::chrono::seconds kClientWriteLimit{2};
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPipeBusy = 231;

// The client's end of the pipe: one handle that its reader and writer share.
class ClientPipe : public PipeReader {
 public:
  // The number of the process that serves the pipe.
  virtual IoResult<std::uint32_t> server_process_id() = 0;
  // Makes the reader (10 s a read) and the writer (2 s a write).
  virtual IoResult<void> make_reader_and_writer() = 0;
  // Replaces the reader by one without a time limit.
  virtual IoResult<void> drop_read_limit() = 0;
  // The whole buffer, or the writer's error; after one failure every write fails.
  virtual IoResult<void> write_all(std::string_view bytes) = 0;
};

// What connecting asks of the system.
class ClientSystem {
 public:
  virtual ~ClientSystem() = default;
  virtual bool running_as_system() = 0;
  virtual IoResult<std::unique_ptr<ClientPipe>> open(std::string_view name) = 0;
  // Waits up to `limit` for an instance of the pipe to be free.
  virtual void wait_for_free_instance(std::string_view name, std::chrono::milliseconds limit) = 0;
  // The service's process id (0 while it is stopped); none when it cannot be asked.
  virtual std::optional<std::uint32_t> service_process_id() = 0;
};

class ControlClient {
 public:
  // Connects to the service's pipe (Linux has no service: never running).
  static std::expected<ControlClient, ClientError> connect();
  static std::expected<ControlClient, ClientError> connect(ClientSystem& system, std::string_view pipe_name);

  // One request and the one answer to it; the client stays usable after a success.
  IoResult<Response> request(const Request& request);
  IoResult<Response> read_answer();
  // Follows the status until the connection ends: each status goes into the
  // slot, then `tell` runs (the window hears of it). Returns only with an
  // error; the connection is closed when it returns.
  static IoError watch(ControlClient client, StatusSlot& slot, const std::function<void()>& tell);

  ControlClient(ControlClient&&) noexcept = default;
  ControlClient& operator=(ControlClient&&) noexcept = default;

 private:
  explicit ControlClient(std::unique_ptr<ClientPipe> pipe)
      : pipe_(std::move(pipe)), lines_(std::make_unique<LineReader>(*pipe_, kAnswerLineLimit)) {}

  std::unique_ptr<ClientPipe> pipe_;
  std::unique_ptr<LineReader> lines_;
};

}  // namespace hoplark::host
