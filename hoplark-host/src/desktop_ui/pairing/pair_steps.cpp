/*
 * Runs the pairing command's steps against the control pipe and two window interfaces, PairingView
 * and PairDesk, so no Windows call is made here. Every request opens its own connection through
 * the ControlConnector. run_elevated_pair records the phones already paired, asks for a code,
 * shows the window, starts the status watch and runs the loop. PairingLoop then reads, under its
 * mutex, the StatusSlot that pair_watch_thread_main fills; once a new phone is seen, paired_ stops
 * further codes and the cancel on close.
 */
#include "pairing/pair_steps.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "base/bytes.h"

namespace hoplark::host {

namespace {

bool is_known(const std::vector<std::string>& known, const std::string& id) {
  return std::find(known.begin(), known.end(), id) != known.end();
}

// The first 10 characters of a phone id, for log lines.
std::string id_start(const std::string& id) {
  // substr gives the whole id when it is shorter than 10.
  return id.substr(0, 10);
}

std::string hresult_text(std::uint32_t hresult) {
  return hex_code(hresult);
}

}  // namespace

PairCode::~PairCode() {
  secure_wipe(url);
}

std::string connect_failure_text(const ClientError& error) {
  if (error.kind == ClientError::Kind::Failed) {
    // A Failed error without an IoError shows empty parentheses; every other kind gets the
    // not-running text.
    return fmt::format("Hoplark's service could not be asked ({}).", error.error ? error.error->to_string() : "");
  }
  return std::string(kServiceNotRunning);
}

std::expected<PairCode, std::string> request_pair_code(const ControlConnector& connect, const LogSink& log) {
  auto client = connect();
  if (!client) return std::unexpected(connect_failure_text(client.error()));
  auto answer = client->request(Request{Request::Pair{}});
  if (!answer) {
    log(fmt::format("pair: no answer ({})", answer.error().to_string()));
    // Every transport failure is shown to the user as a stopped service; the detail only reaches
    // the log.
    return std::unexpected(std::string(kServiceNotRunning));
  }
  if (auto* code = std::get_if<Response::Code>(&answer->value)) {
    // Whole seconds: 90500 ms is logged as 90 s.
    log(fmt::format("pair: a code from the service, for {} s", code->expires_in_ms / 1000));
    PairCode out{std::move(code->url), lifetime_of_ms(code->expires_in_ms)};
    // The answer's string is wiped after the move as well, whatever the moved-from string still
    // holds.
    secure_wipe(code->url);
    return out;
  }
  if (auto* refused = std::get_if<Response::Refused>(&answer->value)) {
    log(fmt::format("pair: refused: {}", refused->reason));
    return std::unexpected(refused->reason);
  }
  return std::unexpected(fmt::format("the pairing was answered with {}", log_text(*answer)));
}

void cancel_pair_code(const ControlConnector& connect, const LogSink& log) {
  auto client = connect();
  if (!client) {
    log(fmt::format("pair: the cancel was not sent ({})", client.error().to_string()));
    return;
  }
  auto answer = client->request(Request{Request::CancelPair{}});
  if (!answer) {
    log(fmt::format("pair: the cancel had no answer ({})", answer.error().to_string()));
  } else if (std::holds_alternative<Response::Done>(answer->value)) {
    log("pair: the code was taken off offer");
  } else {
    log(fmt::format("pair: the cancel was answered with {}", log_text(*answer)));
  }
}

ApprovalOutcome approval_outcome(std::optional<std::uint32_t> failure) {
  // Exit codes: 0 when the approved copy started, 3 when the approval was declined, 1 for any
  // other failure.
  if (!failure) return {0, "pair: approved: the approved copy asks for the code"};
  if (*failure == kCancelledHresult) return {3, "pair: administrator approval was declined"};
  return {1, fmt::format("pair: ShellExecuteExW failed ({})", hresult_text(*failure))};
}

StatusStep pairing_status_step(const StatusView& status, const std::vector<std::string>& known) {
  // An empty list makes any connected phone new. Otherwise the connected phone is checked first,
  // then the first listed phone not known: known {a}, phones {a, b} gives NewPhone b. A started
  // session counts only when no new phone is found.
  if (status.connected && (known.empty() || !is_known(known, status.connected->id))) {
    return {StatusStep::Kind::NewPhone, *status.connected};
  }
  for (const auto& phone : status.phones) {
    if (!is_known(known, phone.id)) return {StatusStep::Kind::NewPhone, phone};
  }
  if (status.in_session) return {StatusStep::Kind::SessionStarted, {}};
  return {};
}

PairingLoop::PairingLoop(PairingView& view, StatusSlot* status, std::vector<std::string> known,
                         ControlConnector connect, LogSink log)
    : view_(view), status_(status), known_(std::move(known)), connect_(std::move(connect)), log_(std::move(log)) {}

bool PairingLoop::state_changed() {
  if (paired_ || status_ == nullptr) return false;
  std::optional<StatusView> copy;
  {
    std::lock_guard lock(status_->mu);
    copy = status_->view;
  }
  if (!copy) return false;
  auto step = pairing_status_step(*copy, known_);
  switch (step.kind) {
    case StatusStep::Kind::NewPhone:
      log_(fmt::format("pair: the phone {} paired", id_start(step.phone.id)));
      view_.show_paired(step.phone.name);
      // From here on state changes, new codes and expiry are ignored, and closing skips the
      // cancel, since the code was used.
      paired_ = true;
      return false;
    case StatusStep::Kind::SessionStarted:
      log_("pair: a phone session started: the window closes");
      return true;
    case StatusStep::Kind::Nothing:
      return false;
  }
  return false;
}

bool PairingLoop::handle(const AppEvent& event) {
  switch (event.kind) {
    case AppEventKind::StateChanged:
      return state_changed();
    case AppEventKind::NewCode: {
      if (paired_) return false;
      auto code = request_pair_code(connect_, log_);
      if (!code) {
        view_.message(code.error());
      } else {
        view_.show_code(*code);
      }
      return false;
    }
    case AppEventKind::CodeExpired:
      if (!paired_) view_.show_expired();
      return false;
    case AppEventKind::ClosePairing:
    case AppEventKind::Quit:
      if (paired_) {
        log_("pair: the window closed after the phone paired");
      } else {
        // Closing before a phone paired takes the code off offer, so it cannot be used afterwards.
        cancel_pair_code(connect_, log_);
        log_("pair: the window was closed");
      }
      return true;
    case AppEventKind::DpiChanged:
      view_.apply_dpi(event.dpi, event.rect.left, event.rect.top);
      return false;
    default:
      return false;
  }
}

int run_elevated_pair(PairDesk& desk, const ControlConnector& connect, const LogSink& log) {
  // Logs the text with the pair prefix, shows it and gives exit code 1.
  auto report = [&](const std::string& text) {
    log(fmt::format("pair: {}", text));
    desk.message(text);
    return 1;
  };
  std::vector<std::string> known;
  {
    auto client = connect();
    if (!client) return report(connect_failure_text(client.error()));
    auto answer = client->request(Request{Request::Status{}});
    if (!answer) return report(fmt::format("no status ({})", answer.error().to_string()));
    auto* status = std::get_if<Response::Status>(&answer->value);
    if (status == nullptr) return report(fmt::format("the status was answered with {}", log_text(*answer)));
    for (const auto& phone : status->view.phones) known.push_back(phone.id);
  }
  auto code = request_pair_code(connect, log);
  if (!code) {
    desk.message(code.error());
    return 1;
  }
  if (auto failure = desk.make_window(*code)) {
    log(fmt::format("pair: the pairing window could not be made ({})", hresult_text(*failure)));
    // The code is taken off offer because no window will show it.
    cancel_pair_code(connect, log);
    return 1;
  }
  auto affinity = desk.show_window(log);
  if (!affinity) {
    // show_window has already cancelled the code and shown the message; only the log line is left.
    log("pair: Windows would keep the window out of no screen capture: the code was cancelled");
    return 1;
  }
  log(fmt::format("pair: the window is kept out of screen captures ({})", affinity_name(*affinity)));
  if (auto failure = desk.make_status_window()) {
    log(fmt::format("pair: no window for the service's status ({}): the window will not close by itself",
                    hresult_text(*failure)));
    // Without the status window the loop gets no slot, so it never sees a phone pair and the user
    // closes the window.
    desk.run_window(nullptr, known, log);
    return 0;
  }
  auto slot = std::make_shared<StatusSlot>();
  if (auto failure = desk.start_watch(slot, log)) {
    // Only logged: the loop still runs, on a slot the watch never fills.
    log(fmt::format("pair: no thread for the watch ({})", *failure));
  }
  desk.run_window(slot.get(), known, log);
  desk.destroy_status_window();
  return 0;
}

void pair_watch_thread_main(const ControlConnector& connect, StatusSlot& slot, const LogSink& log,
                            const std::function<void()>& tell) {
  auto client = connect();
  if (!client) {
    log(fmt::format("pair: no watch ({})", client.error().to_string()));
    return;
  }
  // Blocks until the watch ends; the ended error's kind is logged.
  auto ended = ControlClient::watch(std::move(*client), slot, tell);
  log(fmt::format("pair: the watch ended ({})", describe(ended.kind())));
}

}  // namespace hoplark::host
