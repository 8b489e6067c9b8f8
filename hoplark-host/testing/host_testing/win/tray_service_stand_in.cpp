// Stands in for the installed Hoplark.exe in the service's tray tests (the
// real service stops at once under Wine, whose folders are never owned by
// SYSTEM). With --service it runs as the service "Hoplark" and serves the
// real control pipe over a scripted core that takes the user named by its
// start arguments (SID, session) as the console's user, with one phone of
// theirs paired. With --pair it notes the arguments it was given in
// ProgramData\hoplark-tray-stand-in.txt.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "base/win/handles.h"
#include "control/control_server.h"
#include "control/win/control_server.h"
#include "host_testing/control_fakes.h"
#include "host_testing/win/service_report.h"

namespace {

using hoplark::host::ConsoleSession;
using hoplark::host::ConsoleUser;
using hoplark::host::Phone;
using hoplark::host::host_testing::report_service_state;
using hoplark::win::utf8_of;

SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_event = nullptr;

void report(DWORD state) {
  report_service_state(status_handle, state);
}

DWORD WINAPI handle_control(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    SetEvent(stop_event);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  status_handle = RegisterServiceCtrlHandlerExW(L"Hoplark", handle_control, nullptr);
  if (status_handle == nullptr || stop_event == nullptr) return;
  const std::string sid = argc > 1 ? utf8_of(argv[1]).value_or("") : "";
  const std::uint32_t session = argc > 2 ? static_cast<std::uint32_t>(std::wcstoul(argv[2], nullptr, 10)) : 1;
  auto core = std::make_shared<hoplark::host::host_testing::FakeCore>();
  core->set_console(ConsoleSession{ConsoleUser::signed_in(sid), session, 1});
  core->set_phones({Phone{"phone-one-id", "One", 1, sid}});
  auto changes = std::make_shared<hoplark::host::ControlChanges>();
  std::thread([changes, rx = core->subscribe_status()]() mutable {
    hoplark::host::follow_status_changes(std::move(rx), *changes);
  }).detach();
  report(SERVICE_RUNNING);
  hoplark::host::win::serve_control_pipe(std::string(hoplark::host::kControlPipeName),
                                         std::string(hoplark::host::kControlPipeSddl), core, changes, stop_event);
  report(SERVICE_STOPPED);
}

void note_pair_run(int argc, wchar_t** argv) {
  PWSTR data = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data))) {
    const std::wstring path = std::wstring(data) + L"\\hoplark-tray-stand-in.txt";
    if (FILE* f = _wfopen(path.c_str(), L"ab")) {
      std::fprintf(f, "argc %d", argc);
      for (int i = 1; i < argc; ++i) std::fprintf(f, " [%s]", utf8_of(argv[i]).value_or("?").c_str());
      std::fprintf(f, "\n");
      std::fclose(f);
    }
  }
  CoTaskMemFree(data);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  const std::wstring arg = argc > 1 ? argv[argc - 1] : L"";
  if (argc == 2 && arg == L"--service") {
    wchar_t name[] = L"Hoplark";
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  if (arg == L"--pair") {
    note_pair_run(argc, argv);
    return 0;
  }
  return 2;
}
