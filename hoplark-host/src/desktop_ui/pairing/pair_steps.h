// The pairing command's decisions over the control pipe and the window, kept
// apart from the calls into Windows: asking for a code and taking it off
// offer, the approval's exit codes, spotting the newly paired phone, the
// window loop's handling of each event, the elevated copy's steps, and the
// status watch.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "control/control.h"
#include "control/control_client.h"
#include "pairing/pairing_model.h"
#include "windowing/window_events.h"

namespace hoplark::host {

// Opens one control-pipe connection (ControlClient::connect in the program).
using ControlConnector = std::function<std::expected<ControlClient, ClientError>()>;

// A code from the service. The link holds the secret: wiped when dropped.
struct PairCode {
  std::string url;
  CodeLifetime lifetime;

  PairCode() = default;
  PairCode(std::string url, CodeLifetime lifetime) : url(std::move(url)), lifetime(lifetime) {}
  PairCode(const PairCode&) = default;
  PairCode& operator=(const PairCode&) = default;
  PairCode(PairCode&&) = default;
  PairCode& operator=(PairCode&&) = default;
  ~PairCode();
};

inline constexpr std::string_view kServiceNotRunning = "Hoplark's service is not running.";

// The user's text when the control pipe could not be opened.
std::string connect_failure_text(const ClientError& error);

// Asks the service for a code on a connection of its own; the error is the text for the user.
std::expected<PairCode, std::string> request_pair_code(const ControlConnector& connect, const LogSink& log);
// Asks the service to take its code off offer; the outcome goes only to the log.
void cancel_pair_code(const ControlConnector& connect, const LogSink& log);

// The not-elevated copy's end, from how starting the approved copy went
// (`failure` is the HRESULT of a failed ShellExecuteExW, none on success).
struct ApprovalOutcome {
  int exit_code = 0;
  std::string line;
  friend bool operator==(const ApprovalOutcome&, const ApprovalOutcome&) = default;
};
inline constexpr std::uint32_t kCancelledHresult = 0x800704C7;  // ERROR_CANCELLED, 1223
ApprovalOutcome approval_outcome(std::optional<std::uint32_t> failure);

// What a status from the watch means for the window.
struct StatusStep {
  enum class Kind { Nothing, NewPhone, SessionStarted };
  Kind kind = Kind::Nothing;
  PhoneView phone;  // NewPhone
  friend bool operator==(const StatusStep&, const StatusStep&) = default;
};
StatusStep pairing_status_step(const StatusView& status, const std::vector<std::string>& known);

// What the window loop asks of the pairing window.
class PairingView {
 public:
  virtual ~PairingView() = default;
  virtual void show_code(const PairCode& code) = 0;
  virtual void show_paired(std::string_view phone_name) = 0;
  virtual void show_expired() = 0;
  virtual void apply_dpi(std::uint32_t dpi, std::int32_t left, std::int32_t top) = 0;
  // A message box titled "Pair a phone".
  virtual void message(std::string_view text) = 0;
};

// The pairing command's window loop, one event at a time.
class PairingLoop {
 public:
  // `status` may be null (no status window); `known` are the phones paired before.
  PairingLoop(PairingView& view, StatusSlot* status, std::vector<std::string> known, ControlConnector connect,
              LogSink log);
  // True when the window is to be closed now and the loop left.
  bool handle(const AppEvent& event);
  bool paired() const { return paired_; }

 private:
  bool state_changed();

  PairingView& view_;
  StatusSlot* status_;
  std::vector<std::string> known_;
  ControlConnector connect_;
  LogSink log_;
  bool paired_ = false;
};

// What the elevated copy asks of Windows.
class PairDesk {
 public:
  virtual ~PairDesk() = default;
  // Makes the pairing window, hidden: none, or the HRESULT of the failure.
  virtual std::optional<std::uint32_t> make_window(const PairCode& code) = 0;
  // Shows it kept out of captures: the affinity, or none after a refusal (the
  // code cancelled, the window closed and the message shown by then).
  virtual std::optional<DisplayAffinity> show_window(const LogSink& log) = 0;
  // Makes the hidden status window: none, or the HRESULT of the failure.
  virtual std::optional<std::uint32_t> make_status_window() = 0;
  // Starts the watch thread; the error's message when it could not start.
  virtual std::optional<std::string> start_watch(std::shared_ptr<StatusSlot> slot, const LogSink& log) = 0;
  // The window loop; returns with the window closed.
  virtual void run_window(StatusSlot* status, const std::vector<std::string>& known, const LogSink& log) = 0;
  virtual void destroy_status_window() = 0;
  virtual void message(std::string_view text) = 0;
};

// The elevated copy from the status request to the window loop's end: the exit code.
int run_elevated_pair(PairDesk& desk, const ControlConnector& connect, const LogSink& log);

// The body of the watch thread: follows the service's status into `slot`,
// calling `tell` after each one, until the connection ends.
void pair_watch_thread_main(const ControlConnector& connect, StatusSlot& slot, const LogSink& log,
                            const std::function<void()>& tell);

}  // namespace hoplark::host
