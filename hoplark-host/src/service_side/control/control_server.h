// The service's end of the control pipe, above the pipe calls: the accept
// loop that keeps up to 8 instances and hands each client to a thread of its
// own, the connection loop that reads request lines, finds out who sent each
// one and answers through the control core, and the watch that streams a
// status answer for every change of the core's status.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "control/control.h"
#include "control/control_core.h"
#include "pipes/pipe_client.h"

namespace hoplark::host {

inline constexpr std::string_view kControlPipeName = R"(\\.\pipe\Hoplark.Control)";
// Owner and group LocalSystem, a protected DACL: all access for LocalSystem,
// read and write (but no new instances) for Administrators and interactive users.
inline constexpr std::string_view kControlPipeSddl = "O:SYG:SYD:P(A;;GA;;;SY)(A;;0x12019b;;;BA)(A;;0x12019b;;;IU)";
inline constexpr std::uint32_t kControlPipeInstances = 8;
inline constexpr std::uint32_t kControlPipeBuffer = 65'536;
// The time a whole request line may take to arrive, counted from when the
// server begins waiting for it: the connection's start for the first line,
// the end of the previous answer for each later one. A client that sends a
// byte now and then cannot hold an instance for longer.
inline constexpr std::chrono::seconds kServerReadLimit{10};
// Connections one client process may hold at once: half the instances, so
// one program (opening watches, or dripping lines) never takes the pipe from
// the tray. The tray and the pairing command each hold at most two.
inline constexpr std::uint32_t kConnectionsPerClient = kControlPipeInstances / 2;
inline constexpr std::chrono::seconds kServerWriteLimit{2};
// The accept loop's wait for a client: "without a limit", which the pipe
// kit turns into its longest wait, never an infinite one.
inline constexpr std::chrono::nanoseconds kServerConnectWait = std::chrono::nanoseconds::max();
inline constexpr std::chrono::seconds kCreateRetry{5};
inline constexpr std::chrono::seconds kInstanceWait{1};
inline constexpr std::chrono::seconds kWatchWait{1};
inline constexpr std::chrono::seconds kLinger{1};
inline constexpr std::chrono::milliseconds kLingerProbe{20};

// Wakes every watch when the core's status changed: a generation number
// raised under a lock, and a condition variable.
class ControlChanges {
 public:
  void notify();
  std::uint64_t generation() const;
  // Waits while the generation is `seen`, at most `limit`; gives the
  // generation then.
  std::uint64_t wait_past(std::uint64_t seen, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

// The body of the change thread: one notify for each change the receiver
// sees (several before it wakes count as one), until the watch's sender is gone.
void follow_status_changes(WatchReceiver<StatusSnapshot> receiver, ControlChanges& changes);

// The wait one read may make for the rest of a line that began to be waited
// for at `began`: what is left of `whole_line`, rounded up to a millisecond
// so a read never waits for nothing; none once the line's time has run out.
std::optional<std::chrono::milliseconds> line_read_limit(MonoTime began, MonoTime now,
                                                         std::chrono::nanoseconds whole_line);

// The connections each client process holds at once. Clients whose process
// id could not be learned share one count.
class ClientTally {
 public:
  explicit ClientTally(std::uint32_t per_client) : per_client_(per_client) {}

  // One connection counted while it lives; released when dropped.
  class Hold {
   public:
    Hold(ClientTally& tally, std::optional<std::uint32_t> process_id) : tally_(&tally), process_id_(process_id) {}
    Hold(Hold&& other) noexcept : tally_(std::exchange(other.tally_, nullptr)), process_id_(other.process_id_) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    ClientTally* tally_;
    std::optional<std::uint32_t> process_id_;
  };

  struct Admission {
    std::optional<Hold> hold;  // none: the client holds the most already
    // The client's first refusal since it last held fewer than the most,
    // so a client that keeps trying is logged once.
    bool first_refusal = false;
  };
  Admission admit(std::optional<std::uint32_t> process_id);
  std::uint32_t held(std::optional<std::uint32_t> process_id) const;

 private:
  struct Count {
    std::uint32_t held = 0;
    bool refusal_logged = false;
  };
  void release(std::optional<std::uint32_t> process_id);

  std::uint32_t per_client_;
  mutable std::mutex mu_;
  std::map<std::optional<std::uint32_t>, Count> counts_;
};

// What a probe of the pipe finds: the client gone (or the pipe failed), no
// bytes waiting, or bytes waiting.
enum class PeekState { Gone, Empty, Waiting };

// One connected client as its thread serves it. Reads wait at most the
// limit last set (10 s until then), writes at most 2 s.
class ServerConnection : public PipeReader {
 public:
  // The wait of the reads from now on.
  virtual void set_read_limit(std::chrono::milliseconds limit) = 0;
  // The client's process id, as the pipe tells it; none when it cannot.
  virtual std::optional<std::uint32_t> client_process_id() = 0;
  virtual IoResult<void> write_all(std::string_view bytes) = 0;
  virtual PeekState peek() = 0;
  // Who the client is, read while impersonating it.
  virtual Result<PipeCaller> read_caller() = 0;
  // The client's image in the native device form; none without a handle of
  // its process or when the path cannot be read.
  virtual std::optional<std::string> client_image_path() = 0;
};

// Writes the answer; true when the connection goes on. After a last answer
// the client is given a second to close first.
bool send_answer(ServerConnection& connection, const ControlAnswer& answer);
void linger_until_client_leaves(ServerConnection& connection);

void serve_watch(ServerConnection& connection, RunningCore& core, ControlChanges& changes, const Asker& asker,
                 RefusalRecord& record);
// Serves request lines until the connection ends. Each line must arrive
// whole within `line_limit` on `clock`.
void serve_control_client(ServerConnection& connection, RunningCore& core, ControlChanges& changes, const Clock& clock,
                          std::chrono::nanoseconds line_limit = kServerReadLimit);
// The same on the system's clock with the server's limit.
void serve_control_client(ServerConnection& connection, RunningCore& core, ControlChanges& changes);

// One instance of the pipe, as the platform made it; closed when dropped.
class PipeEnd {
 public:
  virtual ~PipeEnd() = default;
  // Waits, without a limit, until a client connects; the failure's text.
  virtual std::expected<void, std::string> wait_for_client() = 0;
  virtual void disconnect() = 0;
  // The client's connection; none when it cannot be served (its events
  // could not be made).
  virtual std::unique_ptr<ServerConnection> open_connection() = 0;
};

// The platform's side of the accept loop.
class PipeFactory {
 public:
  virtual ~PipeFactory() = default;
  // A new instance; `first` asks that no instance of the name exists yet.
  virtual IoResult<std::shared_ptr<PipeEnd>> create(bool first) = 0;
  // Runs `body` on a new detached thread "hoplark-control-client"; when it
  // cannot start, `body` is dropped unrun.
  virtual IoResult<void> start_client_thread(std::function<void()> body) = 0;
  virtual void sleep_before_retry() = 0;
  // True once the loop should return (only ever in tests).
  virtual bool stopping() = 0;
};

// The live instances of this server: the accept loop waits here for one to
// be released when all are busy.
struct PipeInstances {
  std::mutex mu;
  std::condition_variable cv;
  std::uint32_t live = 0;
};

// One instance handed to a client thread. Dropping it releases it: the client
// is disconnected, the pipe dropped and the accept loop woken.
class PipeInstance {
 public:
  PipeInstance(std::shared_ptr<PipeEnd> end, std::shared_ptr<PipeInstances> instances)
      : end_(std::move(end)), instances_(std::move(instances)) {}
  ~PipeInstance();
  PipeInstance(const PipeInstance&) = delete;
  PipeInstance& operator=(const PipeInstance&) = delete;
  PipeEnd& end() { return *end_; }

 private:
  std::shared_ptr<PipeEnd> end_;
  std::shared_ptr<PipeInstances> instances_;
};

// The accept loop: never returns in the service.
// Each client process holds at most `per_client` connections at once; each
// request line must arrive within `line_limit` (tests change both).
void serve_control_pipe(PipeFactory& factory, const std::shared_ptr<RunningCore>& core,
                        const std::shared_ptr<ControlChanges>& changes,
                        std::chrono::nanoseconds line_limit = kServerReadLimit,
                        std::uint32_t per_client = kConnectionsPerClient);

// The log text for a failed creation of an instance.
std::string pipe_creation_failure_text(const IoError& error, bool own_instance_live);

}  // namespace hoplark::host
