/*
 * Runs this program as the service process for one probe. run_probe stores the argument and result
 * path in file-scope variables, then gives the thread to the service dispatcher, which calls
 * probe_main. probe_main registers a control handler, reports RUNNING, picks the probe by
 * comparing the argument with the forget and sign-in constants, writes the lines to the result
 * file and reports STOPPED, the report run_probe_service waits for. Any other argument runs the
 * helper launch probe.
 */
#include "real_windows/win/service_probe.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base_testing/win/child_program.h"
#include "logon/win/desktop.h"
#include "pipes/byte_stream.h"
#include "real_windows/win/kit_helper.h"
#include "real_windows/win/real_windows.h"
#include "real_windows/win/winlogon_probe.h"
#include "wire/helper.h"

namespace hoplark::host::real {
namespace {

// File-scope state because a service main gets no context of its own; run_probe sets it before the
// dispatcher starts.
std::wstring result_file;
std::wstring probe_argument;
SERVICE_STATUS_HANDLE status_handle = nullptr;

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  // dwControlsAccepted stays 0, so the probe takes no stop control from the manager.
  status.dwWaitHint = 30'000;
  SetServiceStatus(status_handle, &status);
}

// The probe runs to its end by itself; controls are only answered.
DWORD WINAPI answer_control(DWORD, DWORD, void*, void*) {
  // Any control is answered with NO_ERROR and otherwise ignored.
  return NO_ERROR;
}

// What the launch did, one "what: value" line each; the test reads them.
std::vector<std::string> launch_and_stop() {
  std::vector<std::string> out;
  out.push_back(fmt::format("system: {}", win::running_as_system() ? "yes" : "no"));
  const DWORD console = WTSGetActiveConsoleSessionId();
  out.push_back(fmt::format("console session: {}", console));
  // The log lines are held through a shared_ptr copied into the sink, and are written after the
  // launch lines with a "log: " prefix.
  auto lines = std::make_shared<std::vector<std::string>>();
  auto log = LogSink::forwarding([lines](std::string_view text) { lines->emplace_back(text); });
  auto helper = launch_kit_helper(console, log);
  if (!helper) {
    out.push_back("launch failed: " + helper.error());
  } else {
    const std::uint32_t pid = (*helper)->pid();
    // If ProcessIdToSessionId fails this value stays, so the line cannot match the console session
    // the test looks for.
    DWORD session = 0xFFFFFFFF;
    ProcessIdToSessionId(pid, &session);
    out.push_back(fmt::format("helper session: {}", session));
    auto sent = (*helper)->send(wire::ToHelper{wire::ToHelper::Stop{}});
    out.push_back(sent ? "stop sent: yes" : "stop sent: " + io_error_text(sent.error()));
    (*helper)->stop(std::chrono::seconds(10));
    auto code = (*helper)->exit_code();
    // "unknown" when no exit code could be read.
    out.push_back(code ? fmt::format("helper exit: {}", *code) : std::string("helper exit: unknown"));
  }
  for (const auto& line : *lines) out.push_back("log: " + line);
  return out;
}

// Hoplark.exe --forget-everything as SYSTEM, as the uninstaller runs it.
std::vector<std::string> forget_everything() {
  auto forget = hoplark::base_testing::ChildProgram::start(
      {.program = program_folder() / L"Hoplark.exe", .arguments = L"--forget-everything"});
  // A helper that fails to start gives one line with the reason.
  if (!forget) return {fmt::format("forget start failed: {}", forget.error())};
  const auto code = forget->wait(std::chrono::seconds(60));
  // No code within 60 seconds is reported as a line rather than as a failure.
  return {code ? fmt::format("forget exit: {}", *code) : std::string("forget exit: none within 60 s")};
}

void WINAPI probe_main(DWORD, LPWSTR*) {
  status_handle = RegisterServiceCtrlHandlerExW(L"Hoplark", answer_control, nullptr);
  // Without a handler nothing can be reported, so no result file is written and the caller's wait
  // runs until its limit.
  if (status_handle == nullptr) return;
  report(SERVICE_RUNNING);
  // Chooses by comparing std::wstring with the wide-string constants; anything else counts as the
  // helper probe.
  const auto lines = probe_argument == kForgetProbeArgument ? forget_everything()
                     : probe_argument == kWinlogonProbeArgument
                         ? stream_the_sign_in_screen(program_folder() / kWinlogonStreamFile)
                         : launch_and_stop();
  {
    // The inner scope closes the file before STOPPED is reported, so a test that reads it after
    // the stop sees every line.
    std::ofstream file(std::filesystem::path(result_file), std::ios::trunc);
    for (const auto& line : lines) file << line << '\n';
  }
  report(SERVICE_STOPPED);
}

}  // namespace

int run_probe(const std::wstring& argument, const std::wstring& result_path) {
  probe_argument = argument;
  result_file = result_path;
  wchar_t name[] = L"Hoplark";
  SERVICE_TABLE_ENTRYW table[] = {{name, probe_main}, {nullptr, nullptr}};
  // Blocks until the service stops and then gives 0; gives 2 when the dispatcher cannot connect to
  // the manager, for example when the program is started from a console.
  return StartServiceCtrlDispatcherW(table) ? 0 : 2;
}

}  // namespace hoplark::host::real
