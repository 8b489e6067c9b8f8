/*
 * Serves the host's control pipe. serve_control_pipe keeps making pipe instances, waits for a
 * client on each and hands it to a thread running serve_control_client, which reads request lines
 * and answers each; a watch switches to serve_watch, which pushes status on every change.
 * ControlChanges is a generation counter that follow_status_changes raises and serve_watch waits
 * on. PipeInstances counts live instances so creation waits when all are busy, and refusals go
 * through a RefusalRecord kept per connection.
 */
#include "control/control_server.h"

#include <thread>
#include <variant>

#include <fmt/format.h>

#include "wire/lines.h"
#include "files/folders.h"

namespace hoplark::host {

namespace {

constexpr std::string_view kUnreadable = "unreadable";
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kPipeBusy = 231;

// Refuses an unreadable line under the kind kUnreadable, with reason both as the refusal's text
// and in the log line.
ControlAnswer unreadable_line(RefusalRecord& record, const LogSink& log, std::string reason) {
  return counted_refusal(
      record, kUnreadable, log, [&] { return fmt::format("control: a request refused: {}", reason); }, reason);
}

}  // namespace

// Raised under the lock, waiters woken after it is released; each notify changes the generation,
// so a waiter holding an older value returns.
void ControlChanges::notify() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

std::uint64_t ControlChanges::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::uint64_t ControlChanges::wait_past(std::uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Returns on a generation different from seen or when limit passes; a result equal to seen means
  // no change came.
  cv_.wait_for(lock, limit, [&] { return generation_ != seen; });
  return generation_;
}

void follow_status_changes(WatchReceiver<StatusSnapshot> receiver, ControlChanges& changes) {
  while (receiver.changed_blocking()) changes.notify();
}

bool send_answer(ServerConnection& connection, const ControlAnswer& answer) {
  std::string line = encode_response_line(answer.response);
  auto written = connection.write_all(line);
  // A code answer's line holds the pairing secret.
  secure_wipe(line.data(), line.size());
  if (!written) return false;
  // A last answer ends the connection: the client gets up to kLinger to leave first, then false
  // stops the caller.
  if (answer.last) {
    linger_until_client_leaves(connection);
    return false;
  }
  return true;
}

void linger_until_client_leaves(ServerConnection& connection) {
  auto start = std::chrono::steady_clock::now();
  // Polls every kLingerProbe for at most kLinger, returning once the peer is gone.
  while (std::chrono::steady_clock::now() - start < kLinger) {
    if (connection.peek() == PeekState::Gone) return;
    std::this_thread::sleep_for(kLingerProbe);
  }
}

void serve_watch(ServerConnection& connection, RunningCore& core, ControlChanges& changes, const Asker& asker,
                 RefusalRecord& record) {
  // Read before the first answer is built, so a change made while building it still leads to a
  // later send.
  auto seen = changes.generation();
  auto first = handle_control_request(core, Request{Request::Watch{}}, asker, record);
  auto console = core.console();
  // An empty SID never counts as the console's user, even when the asker's is empty too.
  bool console_user =
      console.user.kind == ConsoleUser::Kind::Sid && !console.user.sid.empty() && console.user.sid == asker.sid;
  core.log()(fmt::format("control: a watch from {} in session {}, the console's user: {}", short_user_sid(asker.sid),
                         asker.session_id, console_user ? "yes" : "no"));
  if (!send_answer(connection, first)) return;
  for (;;) {
    // Wakes on a change or after kWatchWait, so a client's close or write is noticed at least that
    // often.
    auto now = changes.wait_past(seen, std::chrono::duration_cast<std::chrono::milliseconds>(kWatchWait));
    // A watching client ends its watch by closing or by writing anything.
    if (connection.peek() != PeekState::Empty) return;
    // A wait that timed out with no change sends nothing.
    if (now == seen) continue;
    if (!send_answer(connection, {status_answer(core, asker), false})) return;
    seen = now;
  }
}

void serve_control_client(ServerConnection& connection, RunningCore& core, ControlChanges& changes) {
  LogSink log = core.log();
  RefusalRecord record;
  LineReader lines(connection, kRequestLineLimit);
  for (;;) {
    auto line = lines.read_line();
    // An over-long line gets one last refusal, then the connection ends.
    if (std::holds_alternative<LineReader::TooLong>(line)) {
      auto reason = fmt::format("a request is at most {} bytes", kRequestLineLimit);
      send_answer(connection, {unreadable_line(record, log, std::move(reason)).response, true});
      return;
    }
    if (!std::holds_alternative<std::string>(line)) return;  // closed, failed or timed out
    auto request = parse_request_line(std::get<std::string>(line));
    ControlAnswer answer;
    if (!request) {
      answer = unreadable_line(record, log, request.error().to_string());
    } else if (auto caller = connection.read_caller(); !caller) {
      auto kind = request_kind_name(*request);
      answer = counted_refusal(
          record, kind, log,
          [&] {
            return fmt::format("control: {} refused: {} ({})", kind, kWhoAskedUnreadable, caller.error().to_string());
          },
          std::string(kWhoAskedUnreadable));
    } else {
      auto asker = asker_for(*caller, *request, [&] { return connection.client_image_path(); });
      // A watch keeps the connection until the client leaves, so no further lines are read.
      if (std::holds_alternative<Request::Watch>(request->value)) {
        serve_watch(connection, core, changes, asker, record);
        return;
      }
      answer = handle_control_request(core, *request, asker, record);
    }
    // A failed write or a last answer ends the loop.
    if (!send_answer(connection, answer)) return;
  }
}

// Disconnecting and counting down under the lock keeps live in step with a creator deciding
// whether to wait; the zero check keeps the count from wrapping.
PipeInstance::~PipeInstance() {
  std::lock_guard lock(instances_->mu);
  end_->disconnect();
  end_.reset();
  if (instances_->live > 0) --instances_->live;
  instances_->cv.notify_all();
}

std::string pipe_creation_failure_text(const IoError& error, bool own_instance_live) {
  auto code = error.windows_code();
  // Access denied or busy with none of this server's instances live means another program holds
  // the name; with one live, the same codes are reported as codes.
  if (!own_instance_live && code && (*code == kAccessDenied || *code == kPipeBusy)) {
    return "the control pipe is taken by another program";
  }
  if (code) return fmt::format("the control pipe could not be made ({})", hex_code(*code));
  return fmt::format("the control pipe could not be made ({})", describe(error.kind()));
}

void serve_control_pipe(PipeFactory& factory, const std::shared_ptr<RunningCore>& core,
                        const std::shared_ptr<ControlChanges>& changes) {
  LogSink log = core->log();
  auto instances = std::make_shared<PipeInstances>();
  bool serving_logged = false;
  std::optional<std::string> last_failure;
  while (!factory.stopping()) {
    std::shared_ptr<PipeEnd> end;
    std::optional<IoError> failure;
    bool live = false;
    {
      std::unique_lock lock(instances->mu);
      // Tells create whether no instance of this server is live.
      auto made = factory.create(instances->live == 0);
      if (made) {
        ++instances->live;
        end = std::move(*made);
      } else if (made.error().windows_code() == kPipeBusy && instances->live > 0) {
        // Every instance serves a client: wait for one to be released.
        instances->cv.wait_for(lock, kInstanceWait);
        continue;
      } else {
        failure = made.error();
        // Read under the lock, so the failure text knows whether this server's own instances could
        // be what holds the pipe.
        live = instances->live > 0;
      }
    }
    if (failure) {
      auto text = pipe_creation_failure_text(*failure, live);
      // Logs only when the text changes, so a failure that persists logs once instead of on every
      // retry.
      if (text != last_failure) {
        log(fmt::format("control: {}: trying again every 5 s", text));
        last_failure = std::move(text);
      }
      // Cleared so the next success logs serving again.
      serving_logged = false;
      factory.sleep_before_retry();
      continue;
    }
    if (!serving_logged) {
      log("control: serving the control pipe");
      last_failure.reset();
      serving_logged = true;
    }
    // The instance owns the end and gives back its count on destruction, so a failed connect,
    // dropped at continue, frees its slot.
    auto instance = std::make_shared<PipeInstance>(std::move(end), instances);
    if (auto connected = instance->end().wait_for_client(); !connected) {
      log(fmt::format("control: a client's connect failed ({})", connected.error()));
      continue;
    }
    auto started = factory.start_client_thread([instance = std::move(instance), core, changes]() mutable {
      if (auto connection = instance->end().open_connection()) {
        serve_control_client(*connection, *core, *changes);
      }
      // Released inside the thread, so the slot frees as soon as the client has been served.
      instance.reset();
    });
    if (!started) log(fmt::format("control: no thread for a client ({})", started.error().to_string()));
  }
}

}  // namespace hoplark::host
