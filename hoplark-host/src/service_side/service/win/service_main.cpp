/*
 * Runs the Windows service entry. The dispatcher calls service_main, which opens an event channel,
 * registers the control handler that forwards notices into it, reports start pending, installs the
 * panic hook, and then reports the final status of preparing and serving the service. Two
 * process-wide pointers, each set once by compare-exchange, let the control handler and panic
 * reporting reach the sender and the log from other threads. A panic is written to the log once
 * one is set, and always to the event log.
 */
#include "service/win/service_main.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/crash_exit.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/win/handles.h"
#include "files/win/folders.h"
#include "service/service_start.h"

namespace hoplark::host::win {

namespace {

using NoticeFn = std::function<void(ServiceNotice)>;

// Filled at most once per process and never emptied: the handler and the
// panic hook read them without a lock.
std::atomic<NoticeFn*> g_notice{nullptr};
std::atomic<LogSink*> g_panic_log{nullptr};

// Controls with no notice are answered with their code alone and never touch the channel.
DWORD WINAPI service_control_handler(DWORD control, DWORD event_type, LPVOID, LPVOID) {
  auto answer = notice_for_control(control, event_type);
  if (answer.notice) {
    if (auto* notice = g_notice.load(std::memory_order_acquire)) (*notice)(*answer.notice);
  }
  return answer.code;
}

// A panic's line: to the log when there is one, and to the event log.
void report_service_panic(std::string_view what) {
  auto text = fmt::format("Hoplark's service panicked: panicked at an unknown place:\n{}", what);
  if (auto* log = g_panic_log.load(std::memory_order_acquire)) (*log)(text);
  (void)report_event(EventKind::Error, text);
}

// The start preparation's hooks on this system: the program data folder, making the service
// folders safe through the Windows folder system, and opening the log capped at kLogLimit.
ServiceStartCalls system_start_calls() {
  ServiceStartCalls calls;
  calls.data_folder = [] { return program_data_dir(); };
  calls.make_folders_safe = [](const std::filesystem::path& folder) {
    return SecuredFolders(std::make_shared<WinFolderSystem>()).make_service_folders_safe(folder);
  };
  calls.open_log = [](const std::filesystem::path& path) { return open_log_sink(path, kLogLimit); };
  return calls;
}

// From the start preparation to the final report, on the service main thread.
StatusReport prepare_and_serve(ServiceStatusHandle& status, Receiver<ServiceEvent>& events,
                               Sender<ServiceEvent> sender) {
  // A failed preparation can only go to the event log, since no log exists yet. Warnings go there
  // too. Without a log a dropping sink is used, and that sink is also handed to the panic hook.
  auto start = prepare_service_start(system_clock()->unix_seconds(), system_start_calls());
  if (!start) {
    (void)report_event(EventKind::Error, start.error());
    return preparation_failed_report(status.counter());
  }
  for (const auto& warning : start->warnings) (void)report_event(EventKind::Warning, warning);
  LogSink log = start->log ? *start->log : LogSink::dropping();
  set_service_panic_log(log);
  for (const auto& line : start->startup_lines) log(line);
  // "stopped" is logged before the pair becomes the stopped report.
  auto [failed, code] = run_service(start->data_folder, log, status, events, std::move(sender));
  log("stopped");
  return stopped_report(failed, code, status.counter());
}

// The guard's panic callback: reports the panic, then adds a closing line to the log when one is
// set.
void service_panicked(std::string_view what) {
  report_service_panic(what);
  if (auto* log = g_panic_log.load(std::memory_order_acquire))
    (*log)("stopped after a panic: the line before says where");
}

void WINAPI service_main(DWORD, LPWSTR*) {
  // Nothing may escape into the dispatcher's thread: before the status
  // handle exists a panic can only be told; after it, it ends in STOPPED.
  try {
    auto [sender, events] = make_channel<ServiceEvent>();
    auto registered = register_service_control_handler(sender);
    // Without a status handle nothing can be reported to the control manager, so the function
    // simply returns.
    if (!registered) return;
    ServiceStatusHandle& status = *registered;
    status.report(start_pending_report(status.counter()));
    install_service_panic_hook(kServicePanicReportLimit);
    // The sender moves into the guarded call; whatever report comes back, after a normal end or a
    // panic, is the last one sent.
    status.report(final_report_under_guard([&] { return prepare_and_serve(status, events, std::move(sender)); },
                                           service_panicked, status.counter()));
  } catch (...) {
    report_service_panic(current_exception_text());
  }
}

}  // namespace

void set_service_panic_log(const LogSink& log) {
  // Only the first log is kept: a later call deletes its own copy. The stored copy is never freed,
  // so readers without a lock never see it disappear.
  auto* sink = new LogSink(log);
  LogSink* empty = nullptr;
  if (!g_panic_log.compare_exchange_strong(empty, sink, std::memory_order_acq_rel)) delete sink;
}

void install_service_panic_hook(std::chrono::milliseconds report_limit) {
  set_panic_handler(report_service_panic);
  start_crash_report_watchdog(report_limit);
  // Rethrows the current exception, if any, only to get its text. The report is wrapped so that a
  // throw while reporting cannot keep crash_exit from running.
  std::set_terminate([] {
    begin_crash_report();
    std::string what = "terminate was called";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (...) {
        what = current_exception_text();
      }
    }
    try {
      report_service_panic(what);
    } catch (...) {
      // Out of memory while telling: the end matters more.
    }
    crash_exit();
  });
}

std::expected<ServiceStatusHandle, std::string> register_service_control_handler(Sender<ServiceEvent> sender) {
  // The notice function is published before RegisterServiceCtrlHandlerExW, so the handler finds it
  // from its first call. A second registration fails and frees its own copy; if the Windows call
  // fails, the published function stays.
  auto* notice = new NoticeFn([sender = std::move(sender)](ServiceNotice n) mutable { (void)sender.send(n); });
  NoticeFn* empty = nullptr;
  if (!g_notice.compare_exchange_strong(empty, notice, std::memory_order_acq_rel)) {
    delete notice;
    return std::unexpected(std::string("the control handler was registered already"));
  }
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(L"Hoplark", service_control_handler, nullptr);
  if (handle == nullptr) {
    return std::unexpected(
        fmt::format("RegisterServiceCtrlHandlerExW failed ({})", hex_code(hoplark::win::last_hresult())));
  }
  return ServiceStatusHandle(handle);
}

int run_service_dispatcher(void (*err)(std::string_view)) {
  // A static array supplies the non-const wide string that the table entry's name field takes.
  static wchar_t name[] = L"Hoplark";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;
  DWORD error = GetLastError();
  // This error means the program was not started by the service control manager: it exits 2 with a
  // hint, and any other failure exits 1.
  if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    err("Hoplark --service is started by Windows\n");
    return 2;
  }
  err(fmt::format("Hoplark --service: StartServiceCtrlDispatcherW failed ({})\n",
                  hex_code(hresult_from_windows_error(error))));
  return 1;
}

}  // namespace hoplark::host::win
