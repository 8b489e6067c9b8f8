// The service body's Windows half: recovery actions, its own image path,
// the console watch, the runtime, the core's inputs and the body's ports.
#include <windows.h>

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/win/handles.h"
#include "control/win/control_server.h"
#include "control/win/service_queries.h"
#include "link/link.h"
#include "logon/win/process_image.h"
#include "process_engine/console_watch.h"
#include "process_engine/win/helper_launcher.h"
#include "service/core_host_control.h"
#include "service/core_task.h"
#include "service/service_body.h"
#include "service/service_start.h"
#include "service/win/service_main.h"
#include "state/win/sealer.h"

namespace hoplark::host::win {

namespace {

// Appends the calling thread's last error as a hex HRESULT, so it must be called right after the
// failing call, before anything else can change that error.
std::string failed(std::string_view what) {
  return fmt::format("{} ({})", what, hex_code(hoplark::win::last_hresult()));
}

// Carries out the shared body's requests on Windows: status reports take their check point from
// the borrowed status handle's counter, and console events are stamped with the steady clock. The
// status handle is held by reference, so it must outlive these ports.
class WinBodyPorts final : public ServiceBodyPorts {
 public:
  WinBodyPorts(ServiceStatusHandle& status, std::shared_ptr<ConsoleWatch> console, LogSink log)
      : status_(status), console_(std::move(console)), log_(std::move(log)) {}
  void report_running() override { status_.report(running_report(status_.counter())); }
  void report_stop_pending(std::chrono::milliseconds wait_hint) override {
    status_.report(stop_pending_report(status_.counter(), wait_hint));
  }
  void report_error_event(const std::string& text) override { (void)report_event(EventKind::Error, text); }
  void console_logon() override { console_->note_logon(std::chrono::steady_clock::now()); }
  void console_refresh() override { console_->refresh(std::chrono::steady_clock::now()); }
  std::unique_ptr<KeepAwake> make_keep_awake(bool keep_reachable) override {
    return std::make_unique<KeepAwake>(keep_reachable, log_);
  }

 private:
  ServiceStatusHandle& status_;
  std::shared_ptr<ConsoleWatch> console_;
  LogSink log_;
};

}  // namespace

// Sets three restarts, each after its own delay, with the failure count reset after 86400 seconds
// without a failure. The flag makes a stop with an error exit code count as a failure too, and the
// preshutdown wait is kPreshutdownWaitMs. The first failing call ends the setup with its message,
// and settings already written stay in place.
std::expected<void, std::string> configure_service_recovery() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return std::unexpected(failed("OpenSCManagerW failed"));
  auto opened = open_service(manager.get(), SERVICE_START | SERVICE_CHANGE_CONFIG);
  if (!opened) return std::unexpected(fmt::format("OpenServiceW failed ({})", hex_code(opened.error())));
  ServiceHandle service(*opened);

  SC_ACTION actions[3];
  // Reads kRestartDelaysMs[0] through [2], so that table needs at least three entries.
  for (std::size_t i = 0; i < 3; ++i) actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    return std::unexpected(failed("its restarts could not be set"));
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
    return std::unexpected(failed("its restarts after a stop with an error could not be set"));
  SERVICE_PRESHUTDOWN_INFO preshutdown{kPreshutdownWaitMs};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown))
    return std::unexpected(failed("its preshutdown wait could not be set"));
  return {};
}

// Falls back to "PC" when the call fails (for instance when the name does not fit the
// 256-character buffer), when it cannot be converted to UTF-8, or when it is empty. On success
// `size` holds the length without the terminator.
std::string computer_name() {
  wchar_t buffer[256];
  DWORD size = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buffer, &size)) return "PC";
  auto name = hoplark::win::utf8_of(std::wstring_view(buffer, size));
  return name && !name->empty() ? *name : std::string("PC");
}

// A recovery setting or path that cannot be read is only logged and the service goes on. The
// result is whether the body failed, paired with kServiceBodyFailed either way.
std::pair<bool, std::uint32_t> run_service(const std::filesystem::path& data_folder, const LogSink& log,
                                           ServiceStatusHandle& status, Receiver<ServiceEvent>& events,
                                           Sender<ServiceEvent> sender) {
  if (auto recovery = configure_service_recovery()) {
    log(recovery_line());
  } else {
    log(fmt::format("recovery: not set, {}", recovery.error()));
  }
  if (auto path = process_image_path(GetCurrentProcess(), true)) {
    log(fmt::format("running from {}", hoplark::win::utf8_of_lossy(*path)));
  } else {
    log("the service's own path could not be read");
  }
  std::string image;
  // When the image path cannot be read, `image` stays empty and is passed to the core as it is.
  if (auto native = process_image_path(GetCurrentProcess(), false)) {
    image = hoplark::win::utf8_of_lossy(*native);
  } else {
    log("the service's own image name could not be read: no client may pair");
  }
  auto console = start_console_watch(log);

  // Building the runtime is the one step whose exception is caught here: it is logged, written to
  // the event log, and the body ends as failed before the core is started.
  std::unique_ptr<Runtime> rt;
  try {
    rt = std::make_unique<Runtime>(2);
    rt->set_end_report([log](std::string_view line) { log(line); });
  } catch (...) {
    auto text = fmt::format("Hoplark's service could not start: no runtime ({})", current_exception_text());
    log(text);
    (void)report_event(EventKind::Error, text);
    return {true, kServiceBodyFailed};
  }

  auto starter = make_helper_starter(log);
  auto sealer = std::make_shared<DpapiSealer>();
  // The link's own lines (port mapping's outcome) go to the service's log.
  link::LinkSettings link_settings;
  link_settings.log = [log](std::string_view line) { log(line); };
  // Two Records objects over the same data folder and sealer are passed, one in the first field
  // and one in the fourth.
  CoreRunInputs inputs{Records(data_folder, sealer),
                       std::move(image),
                       computer_name(),
                       Records(data_folder, sealer),
                       link::make_link_binder(std::move(link_settings)),
                       make_process_engine(starter, console, log),
                       console,
                       log};
  // Handed to the core task, which calls it with the running host; the control server reads the
  // console's current state through the captured watch.
  auto start_control = [console](const std::shared_ptr<CoreHost>& host) {
    start_control_server(running_core_of(host, [console] { return console->current(); }));
  };
  auto core_task = run_core_and_report(std::move(inputs), sender, std::move(start_control));
  WinBodyPorts ports(status, console, log);
  // serve_service runs on this thread until the service ends; `ports` borrows `status`, so both
  // stay valid for the whole call.
  bool service_failed = serve_service(*rt, std::move(core_task), events, std::move(sender), ports, log);
  return {service_failed, kServiceBodyFailed};
}

}  // namespace hoplark::host::win
