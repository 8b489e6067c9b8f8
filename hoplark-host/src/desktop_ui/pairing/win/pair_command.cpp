#include "pairing/win/pair_command.h"

#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/win/handles.h"
#include "elevation/win/elevation.h"
#include "files/win/folders.h"
#include "pairing/pair_steps.h"
#include "pairing/win/pairing_window.h"
#include "pairing/win/shell_apartment.h"
#include "windowing/tray_log.h"
#include "windowing/win/app_windows.h"

namespace hoplark::host::win {

namespace {

using hoplark::win::last_hresult;
using hoplark::win::wide_of;

ControlConnector pipe_connector() {
  return [] { return ControlClient::connect(); };
}

// Starts `file --pair` through the "runas" verb, which asks for approval;
// none when it started, else the HRESULT of the failure.
std::optional<std::uint32_t> start_approved_copy(const std::wstring& file) {
  // The error is read before the apartment goes: CoUninitialize may change it.
  const ShellApartment com;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = L"--pair";
  info.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&info) == FALSE) return last_hresult();
  if (info.hProcess != nullptr && info.hProcess != INVALID_HANDLE_VALUE) CloseHandle(info.hProcess);
  return std::nullopt;
}

// The copy that is not elevated starts an elevated copy of itself and ends.
int ask_for_approval() {
  const LogSink log = open_tray_log();
  const auto path = exe_path_text();
  if (!path) {
    log(fmt::format("pair: this exe's path could not be read ({})", path.error().to_string()));
    return 1;
  }
  log("pair: asking for administrator approval");
  const ApprovalOutcome outcome = approval_outcome(start_approved_copy(wide_of(*path)));
  log(outcome.line);
  return outcome.exit_code;
}

// The elevated copy's windows and its watch thread.
class WindowsDesk final : public PairDesk {
 public:
  std::optional<std::uint32_t> make_window(const PairCode& code) override {
    auto made = PairingWindow::create(code.url, code.lifetime);
    if (!made) return made.error().hresult;
    window_.emplace(std::move(*made));
    return std::nullopt;
  }
  std::optional<DisplayAffinity> show_window(const LogSink& log) override {
    auto shown = PairingWindow::show_protected(window_, log);
    if (!shown) return std::nullopt;
    return *shown;
  }
  std::optional<std::uint32_t> make_status_window() override {
    auto made = create_tray_window();
    if (!made) return hresult_from_windows_error(made.error().code().value_or(0));
    status_window_.emplace(std::move(*made));
    return std::nullopt;
  }
  std::optional<std::string> start_watch(std::shared_ptr<StatusSlot> slot, const LogSink& log) override {
    HWND tell_to = status_window_ ? status_window_->get() : nullptr;
    try {
      // Never joined: it ends with its pipe or with the process.
      std::thread([slot, log, tell_to] {
        set_thread_name("hoplark-pair-watch");
        pair_watch_thread_main(pipe_connector(), *slot, log, [tell_to] { (void)notify_state_changed(tell_to); });
      }).detach();
    } catch (const std::system_error& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }
  void run_window(StatusSlot* status, const std::vector<std::string>& known, const LogSink& log) override {
    PairingWindow::run(window_, status, known, log);
  }
  void destroy_status_window() override { status_window_.reset(); }
  void message(std::string_view text) override { show_pairing_message(text); }

 private:
  std::optional<PairingWindow> window_;
  std::optional<TrayWindow> status_window_;
};

}  // namespace

int run_pair_command() {
  const auto elevated = token_is_elevated(GetCurrentProcess());
  if (!elevated) return 1;
  if (!*elevated) return ask_for_approval();
  // The elevated copy keeps no log file.
  WindowsDesk desk;
  return run_elevated_pair(desk, pipe_connector(), LogSink::dropping());
}

}  // namespace hoplark::host::win
