/*
 * Runs the service's side of the control pipe above the platform calls. serve_control_pipe creates
 * instances through a PipeFactory and counts them in a shared PipeInstances. It hands each
 * connected client to its own thread, together with a PipeInstance that releases the instance when
 * dropped. Each client thread is admitted through ClientTally. serve_control_client then reads
 * lines through a LineDeadlineReader, learns the caller and answers through
 * handle_control_request, or hands a watch to serve_watch. Watches block on ControlChanges, whose
 * generation follow_status_changes raises on each status change, and send_answer writes every
 * answer and lingers after a last one.
 */
#include "control/control_server.h"

#include <thread>
#include <variant>

#include <fmt/format.h>

#include "files/folders.h"
#include "wire/lines.h"

namespace hoplark::host {

namespace {

constexpr std::string_view kUnreadable = "unreadable";
constexpr std::uint32_t kAccessDenied = 5;
constexpr std::uint32_t kPipeBusy = 231;

// Counts the refusal under the "unreadable" kind; the reason goes into the log text built by the
// lambda and is also passed on as counted_refusal's own argument.
ControlAnswer unreadable_line(RefusalRecord& record, const LogSink& log, std::string reason) {
  return counted_refusal(
      record, kUnreadable, log, [&] { return fmt::format("control: a request refused: {}", reason); }, reason);
}

}  // namespace

void ControlChanges::notify() {
  {
    std::lock_guard lock(mu_);
    // Raising the generation under the same lock that wait_past's predicate reads under means a
    // change made between its check and its wait is never lost.
    ++generation_;
  }
  // Notified after the lock is dropped, so the woken watches do not block on the mutex at once.
  cv_.notify_all();
}

std::uint64_t ControlChanges::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::uint64_t ControlChanges::wait_past(std::uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate returns at once if the generation already differs from seen, and guards against
  // spurious wakeups. On a timeout the unchanged generation comes back, so callers compare it with
  // seen to tell the two apart.
  cv_.wait_for(lock, limit, [&] { return generation_ != seen; });
  return generation_;
}

// changed_blocking returning false ends the thread; each true return wakes all watches once.
void follow_status_changes(WatchReceiver<StatusSnapshot> receiver, ControlChanges& changes) {
  while (receiver.changed_blocking()) changes.notify();
}

std::optional<std::chrono::milliseconds> line_read_limit(MonoTime began, MonoTime now,
                                                         std::chrono::nanoseconds whole_line) {
  // Example: a 10 s line begun at 100 s and read at 104.0000005 s leaves 5.9999995 s, which ceil
  // turns into 6000 ms; at 110 s or later nothing is left.
  auto left = began + whole_line - now;
  // Exactly zero counts as run out too, so a read is never given a zero wait.
  if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

ClientTally::Hold::~Hold() {
  // A moved-from Hold has a null tally, so only the Hold that still owns the count releases it.
  if (tally_ != nullptr) tally_->release(process_id_);
}

ClientTally::Admission ClientTally::admit(std::optional<std::uint32_t> process_id) {
  std::lock_guard lock(mu_);
  // operator[] makes a zero count for a new key, so the entry exists before the check; nullopt is
  // one key shared by every client whose id is unknown.
  auto& count = counts_[process_id];
  // Example with per_client 4: four admits succeed, the fifth is refused with first true, and
  // later ones are refused with first false until a release.
  if (count.held >= per_client_) {
    bool first = !count.refusal_logged;
    count.refusal_logged = true;
    return {std::nullopt, first};
  }
  ++count.held;
  // The returned Hold is what undoes this increment, when its owner drops it.
  return {Hold(*this, process_id), false};
}

std::uint32_t ClientTally::held(std::optional<std::uint32_t> process_id) const {
  std::lock_guard lock(mu_);
  auto found = counts_.find(process_id);
  // An erased or never-made entry reads as zero held.
  return found == counts_.end() ? 0 : found->second.held;
}

void ClientTally::release(std::optional<std::uint32_t> process_id) {
  std::lock_guard lock(mu_);
  auto found = counts_.find(process_id);
  // An id with no entry is ignored.
  if (found == counts_.end()) return;
  // Process ids are reused: an entry goes with the last connection.
  if (found->second.held <= 1) {
    counts_.erase(found);
  } else {
    --found->second.held;
    // Back under the limit, the next refusal of this process is logged anew.
    found->second.refusal_logged = false;
  }
}

bool send_answer(ServerConnection& connection, const ControlAnswer& answer) {
  std::string line = encode_response_line(answer.response);
  auto written = connection.write_all(line);
  // A code answer's line holds the pairing secret.
  secure_wipe(line.data(), line.size());
  // The line is wiped before the write's result is looked at, so a failed write wipes it too.
  if (!written) return false;
  if (answer.last) {
    // A last answer ends the connection either way: false comes back once the client has closed or
    // the linger time is over.
    linger_until_client_leaves(connection);
    return false;
  }
  return true;
}

void linger_until_client_leaves(ServerConnection& connection) {
  auto start = std::chrono::steady_clock::now();
  // With kLinger 1 s and kLingerProbe 20 ms this probes about 50 times; waiting bytes do not end
  // it, only Gone does.
  while (std::chrono::steady_clock::now() - start < kLinger) {
    if (connection.peek() == PeekState::Gone) return;
    std::this_thread::sleep_for(kLingerProbe);
  }
}

void serve_watch(ServerConnection& connection, RunningCore& core, ControlChanges& changes, const Asker& asker,
                 RefusalRecord& record) {
  // The generation is read before the first status is built, so a change made while that answer is
  // built or sent is still caught by the first wait_past.
  auto seen = changes.generation();
  // The first answer goes through handle_control_request like any request, so a refused watch is
  // answered there; later answers come from status_answer.
  auto first = handle_control_request(core, Request{Request::Watch{}}, asker, record);
  auto console = core.console();
  // Only a console user of the Sid kind, with a sid that is not empty and equals the asker's, is
  // logged as the console's user; this only feeds the log line.
  bool console_user =
      console.user.kind == ConsoleUser::Kind::Sid && !console.user.sid.empty() && console.user.sid == asker.sid;
  core.log()(fmt::format("control: a watch from {} in session {}, the console's user: {}", short_user_sid(asker.sid),
                         asker.session_id, console_user ? "yes" : "no"));
  // A first answer that is last, or that cannot be written, ends the watch there.
  if (!send_answer(connection, first)) return;
  for (;;) {
    // The wait is at most kWatchWait, so a closed client is noticed within about a second even
    // when nothing changes.
    auto now = changes.wait_past(seen, std::chrono::duration_cast<std::chrono::milliseconds>(kWatchWait));
    // A watching client ends its watch by closing or by writing anything.
    if (connection.peek() != PeekState::Empty) return;
    // A timeout leaves now equal to seen; several changes during one wait give a single answer
    // with the latest status.
    if (now == seen) continue;
    // Later answers are never last, so only a failed write ends the loop here.
    if (!send_answer(connection, {status_answer(core, asker), false})) return;
    seen = now;
  }
}

namespace {

// The connection's reads with what is left of the current line's time as
// each read's wait; a read after the time ran out fails as timed out.
class LineDeadlineReader final : public PipeReader {
 public:
  // whole_line is the time each line gets. begin_line must run before a line's first read, because
  // began_ is otherwise a default MonoTime.
  LineDeadlineReader(ServerConnection& connection, const Clock& clock, std::chrono::nanoseconds whole_line)
      : connection_(connection), clock_(clock), whole_line_(whole_line) {}
  void begin_line() { began_ = clock_.mono_now(); }
  IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
    auto limit = line_read_limit(began_, clock_.mono_now(), whole_line_);
    // Once the time is gone, the connection is not read at all; LineReader gets a timed-out error
    // instead.
    if (!limit) return std::unexpected(IoError::with_message(IoErrorKind::TimedOut, "the request line took too long"));
    // The limit is set again before every read. Example: a 10 s line with 7 s gone gives the next
    // read 3000 ms.
    connection_.set_read_limit(*limit);
    return connection_.read(buffer);
  }

 private:
  ServerConnection& connection_;
  const Clock& clock_;
  std::chrono::nanoseconds whole_line_;
  MonoTime began_{};
};

}  // namespace

// One RefusalRecord lives for the whole connection and is passed to every request and to
// serve_watch, so refusals are counted across all of the connection's requests.
void serve_control_client(ServerConnection& connection, RunningCore& core, ControlChanges& changes, const Clock& clock,
                          std::chrono::nanoseconds line_limit) {
  LogSink log = core.log();
  RefusalRecord record;
  LineDeadlineReader reader(connection, clock, line_limit);
  // A line longer than kRequestLineLimit bytes comes back as TooLong instead of a string.
  LineReader lines(reader, kRequestLineLimit);
  for (;;) {
    // The line's time counts from here: the connection's start, or the end
    // of the previous answer. Bytes of it that came early count for it.
    reader.begin_line();
    auto line = lines.read_line();
    if (std::holds_alternative<LineReader::TooLong>(line)) {
      auto reason = fmt::format("a request is at most {} bytes", kRequestLineLimit);
      // A too-long line is answered as unreadable and marked last, so the server lingers and then
      // ends; the rest of that line is never read.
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
      // The image path is passed as a lambda, so it is read only if asker_for calls it.
      auto asker = asker_for(*caller, *request, [&] { return connection.client_image_path(); });
      if (std::holds_alternative<Request::Watch>(request->value)) {
        // A watch keeps the connection until it ends; no further request lines are read.
        serve_watch(connection, core, changes, asker, record);
        return;
      }
      answer = handle_control_request(core, *request, asker, record);
    }
    // A failed write or a last answer ends the connection.
    if (!send_answer(connection, answer)) return;
  }
}

void serve_control_client(ServerConnection& connection, RunningCore& core, ControlChanges& changes) {
  // The clock object lives until the call below returns.
  auto clock = system_clock();
  serve_control_client(connection, core, changes, *clock, kServerReadLimit);
}

PipeInstance::~PipeInstance() {
  // The pipe is disconnected and the count lowered under the lock the accept loop creates under.
  // The count never goes below zero, and notify wakes a loop waiting for a free instance.
  std::lock_guard lock(instances_->mu);
  end_->disconnect();
  end_.reset();
  if (instances_->live > 0) --instances_->live;
  instances_->cv.notify_all();
}

std::string pipe_creation_failure_text(const IoError& error, bool own_instance_live) {
  auto code = error.windows_code();
  // Access denied or pipe busy while this server holds no live instance means another program has
  // the name; with instances of its own live, the same codes are shown by number.
  if (!own_instance_live && code && (*code == kAccessDenied || *code == kPipeBusy)) {
    return "the control pipe is taken by another program";
  }
  // An error with a Windows code is shown through hex_code; one without a code falls back to a
  // description of its kind.
  if (code) return fmt::format("the control pipe could not be made ({})", hex_code(*code));
  return fmt::format("the control pipe could not be made ({})", describe(error.kind()));
}

void serve_control_pipe(PipeFactory& factory, const std::shared_ptr<RunningCore>& core,
                        const std::shared_ptr<ControlChanges>& changes, std::chrono::nanoseconds line_limit,
                        std::uint32_t per_client) {
  LogSink log = core->log();
  // instances and tally are shared pointers, so client threads that outlive a pass of the loop
  // keep them alive.
  auto instances = std::make_shared<PipeInstances>();
  auto tally = std::make_shared<ClientTally>(per_client);
  // These keep the log to one line per change: a repeated failure text is logged once, and serving
  // is logged again after any failure.
  bool serving_logged = false;
  std::optional<std::string> last_failure;
  while (!factory.stopping()) {
    std::shared_ptr<PipeEnd> end;
    std::optional<IoError> failure;
    bool live = false;
    {
      std::unique_lock lock(instances->mu);
      // first is true only while this server holds no live instance.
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
        // Read under the lock, so the failure text judges by the count at the moment create
        // failed.
        live = instances->live > 0;
      }
    }
    if (failure) {
      auto text = pipe_creation_failure_text(*failure, live);
      if (text != last_failure) {
        // The 5 s in the text matches kCreateRetry, which the Windows factory's retry sleep uses.
        log(fmt::format("control: {}: trying again every 5 s", text));
        last_failure = std::move(text);
      }
      serving_logged = false;
      factory.sleep_before_retry();
      continue;
    }
    if (!serving_logged) {
      log("control: serving the control pipe");
      last_failure.reset();
      serving_logged = true;
    }
    // From here the instance is counted as live until this PipeInstance is dropped; a failed
    // connect below drops it through continue.
    auto instance = std::make_shared<PipeInstance>(std::move(end), instances);
    // The accept loop blocks here, so instances wait for clients one at a time.
    if (auto connected = instance->end().wait_for_client(); !connected) {
      log(fmt::format("control: a client's connect failed ({})", connected.error()));
      continue;
    }
    // The lambda owns the only PipeInstance and copies core, changes, tally and log, so the thread
    // needs nothing of this frame. A thread that cannot start drops the body unrun, which frees
    // the instance.
    auto started = factory.start_client_thread(
        [instance = std::move(instance), core, changes, tally, log, line_limit, per_client]() mutable {
          if (auto connection = instance->end().open_connection()) {
            auto process_id = connection->client_process_id();
            // admitted lives through the whole if, so the Hold is released only after
            // serve_control_client returns.
            auto admitted = tally->admit(process_id);
            if (admitted.hold) {
              auto clock = system_clock();
              serve_control_client(*connection, *core, *changes, *clock, line_limit);
            } else if (admitted.first_refusal) {
              // Closed without an answer: the client sees its pipe end.
              log(fmt::format("control: process {} holds {} connections already: more are closed",
                              process_id ? std::to_string(*process_id) : std::string("unknown"), per_client));
            }
          }
          // The connection and the Hold are already gone here; the reset disconnects and frees the
          // instance as soon as serving ends.
          instance.reset();
        });
    if (!started) log(fmt::format("control: no thread for a client ({})", started.error().to_string()));
  }
}

}  // namespace hoplark::host
