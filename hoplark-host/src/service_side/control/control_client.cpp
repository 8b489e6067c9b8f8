/*
 * Opens a connection to the service's control pipe and speaks its line protocol. connect retries
 * while the pipe is busy and confirms that the serving process is the running service before
 * making the timed reader and writer. request writes one line, then read_answer turns every line
 * reader outcome except a parsed line into an IoError. watch takes the client by value and feeds
 * each status into the shared slot until the connection fails.
 */
#include "control/control_client.h"

#include <variant>

#include <fmt/format.h>

namespace hoplark::host {

namespace {

// Atomic, so it can be set on one thread and read on another without a lock.
std::atomic<bool> g_in_helper_process{false};

IoError invalid_data(std::string text) {
  return IoError::with_message(IoErrorKind::InvalidData, std::move(text));
}

}  // namespace

void set_in_helper_process() {
  g_in_helper_process.store(true);
}
bool in_helper_process() {
  return g_in_helper_process.load();
}

std::expected<ControlClient, ClientError> ControlClient::connect(ClientSystem& system, std::string_view pipe_name) {
  // Refused before any pipe is opened, so a helper or LocalSystem process never reaches the pipe
  // at all.
  if (in_helper_process() || system.running_as_system()) {
    return std::unexpected(ClientError::failed(
        IoError::with_message(IoErrorKind::PermissionDenied, "this process never opens the control pipe")));
  }
  std::unique_ptr<ClientPipe> pipe;
  // Trace with the pipe busy every time: attempts 1 and 2 each wait up to kBusyWait and retry,
  // attempt 3 waits once more and then fails with the busy error. A missing pipe means not
  // running; any other error fails at once.
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto opened = system.open(pipe_name);
    if (opened) {
      pipe = std::move(*opened);
      break;
    }
    auto code = opened.error().windows_code();
    if (code == kErrorFileNotFound) return std::unexpected(ClientError::not_running());
    if (code != kErrorPipeBusy) return std::unexpected(ClientError::failed(opened.error()));
    system.wait_for_free_instance(pipe_name, kBusyWait);
    if (attempt == kClientOpenAttempts) return std::unexpected(ClientError::failed(opened.error()));
  }
  // The pipe is used only when its server is the service's own process: a stopped or unreadable
  // service reads as not running, and any other process as not the service.
  auto server = pipe->server_process_id();
  if (!server) return std::unexpected(ClientError::failed(server.error()));
  auto service = system.service_process_id();
  if (!service || *service == 0) return std::unexpected(ClientError::not_running());
  if (*service != *server) return std::unexpected(ClientError::not_the_service());
  // The time limits are set only once the server is known to be the service.
  if (auto made = pipe->make_reader_and_writer(); !made) return std::unexpected(ClientError::failed(made.error()));
  return ControlClient(std::move(pipe));
}

IoResult<Response> ControlClient::request(const Request& request) {
  if (auto written = pipe_->write_all(encode_request_line(request)); !written) {
    return std::unexpected(written.error());
  }
  return read_answer();
}

IoResult<Response> ControlClient::read_answer() {
  auto line = lines_->read_line();
  if (auto* error = std::get_if<IoError>(&line)) return std::unexpected(*error);
  if (std::holds_alternative<LineReader::TooLong>(line)) {
    return std::unexpected(invalid_data("an answer longer than any the service writes"));
  }
  if (std::holds_alternative<LineReader::Closed>(line)) {
    return std::unexpected(IoError::with_message(IoErrorKind::UnexpectedEof, "the service closed the pipe"));
  }
  auto response = parse_response_line(std::get<std::string>(line));
  if (!response) return std::unexpected(invalid_data(response.error().to_string()));
  return std::move(*response);
}

IoError ControlClient::watch(ControlClient client, StatusSlot& slot, const std::function<void()>& tell) {
  // A watch may wait a long time between changes, so the 10 s read limit would end it on a quiet
  // service.
  if (auto unlimited = client.pipe_->drop_read_limit(); !unlimited) return unlimited.error();
  // Whatever the old reader held is dropped with it.
  client.lines_ = std::make_unique<LineReader>(*client.pipe_, kAnswerLineLimit);
  if (auto written = client.pipe_->write_all(encode_request_line(Request{Request::Watch{}})); !written) {
    return written.error();
  }
  for (;;) {
    auto answer = client.read_answer();
    if (!answer) return answer.error();
    auto* status = std::get_if<Response::Status>(&answer->value);
    if (status == nullptr) return invalid_data(fmt::format("a watch was answered with {}", log_text(*answer)));
    {
      // The lock covers only the move; tell runs after it is released, so the window can copy the
      // slot without waiting on this thread.
      std::lock_guard lock(slot.mu);
      slot.view = std::move(status->view);
    }
    tell();
  }
}

}  // namespace hoplark::host
