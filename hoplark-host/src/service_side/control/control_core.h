// The service's control core: for one request that arrived on the control
// pipe and whoever sent it, decides whether it may be made, acts on the
// running service (core, phone book, settings), writes the log lines and gives
// the answer with whether it is the last one on the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/watch.h"
#include "control/control.h"
#include "logon/sessions.h"
#include "pipes/pipe_client.h"
#include "service_core/service_core.h"
#include "state/phones.h"
#include "wire/pairing.h"

namespace hoplark::host {

// What the control core reads and changes of the service while its core
// takes phones. Every call may come from several connection threads at once.
class RunningCore {
 public:
  virtual ~RunningCore() = default;

  // This program's image in the native device form; empty when it could not
  // be read, so that nobody may pair.
  virtual std::string own_image_path() const = 0;
  virtual ConsoleSession console() const = 0;
  virtual LogSink log() const = 0;
  virtual MonoTime now() const = 0;

  // The core's status, taken under its lock.
  virtual StatusSnapshot status() = 0;
  // A fresh offer replacing any earlier one; `asker` is who asked for it.
  virtual Result<wire::OfferCopy> start_pairing(std::string asker) = 0;
  virtual void cancel_pairing() = 0;
  // Ends the current session, if any, as disconnected.
  virtual void disconnect() = 0;
  // Drops the phone's record and, whatever that gives, ends its session
  // when it is the current one; the book's outcome comes back.
  virtual IoResult<void> remove_phone(std::string_view id) = 0;
  virtual std::vector<Phone> phones() = 0;

  virtual bool keep_reachable() = 0;
  // Sets the switch and writes the settings under the settings lock; the new
  // value stays in force even when writing failed.
  virtual IoResult<void> set_keep_reachable(bool on) = 0;

  // Marks the status changed without changing it, so every watcher wakes.
  virtual void touch_status() = 0;
  // A receiver of the core's status watch that waits for changes after now.
  virtual WatchReceiver<StatusSnapshot> subscribe_status() = 0;
};

// One connection's refusals: which kinds were logged already, and how many
// there were (it stays at the largest value once there).
struct RefusalRecord {
  std::vector<std::string> logged;
  std::uint32_t count = 0;

  // Counts one refusal; true when `key` was not logged yet (now it is).
  bool count_and_note(std::string_view key);
};

// A refusal after this many on one connection is the last answer.
inline constexpr std::uint32_t kLastRefusal = 3;

struct ControlAnswer {
  Response response;
  bool last = false;
};

// The wire name of a request's kind, also its key in the RefusalRecord.
std::string_view request_kind_name(const Request& request);

inline constexpr std::string_view kWhoAskedUnreadable = "who asked could not be read";

// Who sent one request. The image path is read (through `image_path`) only
// for a pair request from an approved asker.
Asker asker_for(const PipeCaller& caller, const Request& request,
                const std::function<std::optional<std::string>()>& image_path);

ControlAnswer handle_control_request(RunningCore& core, const Request& request, const Asker& asker,
                                     RefusalRecord& record);

// The status as the asker may see it: in full for the user at the console
// (and LocalSystem in the console session), else without phones or pairing.
Response status_answer(RunningCore& core, const Asker& asker);

// A process's image path as text without loss: UTF-16 to UTF-8, with an
// unpaired surrogate kept as its own three bytes (so such a path is not valid
// UTF-8 and matches no other).
std::string image_path_text(std::u16string_view path);

// A refusal that counts toward the connection's last answer, logged with
// `log_line` only the first time its key comes up on the connection.
ControlAnswer counted_refusal(RefusalRecord& record, std::string_view key, const LogSink& log,
                              const std::function<std::string()>& log_line, std::string reason);

}  // namespace hoplark::host
