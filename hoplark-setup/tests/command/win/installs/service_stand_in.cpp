// Stands in for Hoplark.exe in the installation tests until the program has
// its service role: with --service it runs as the Windows service "Hoplark"
// until stopped; with --forget-everything it notes its run in ProgramData
// and, like the real clean-up, refuses with exit code 3 unless it is SYSTEM;
// with no argument (the installer opening the program) it notes its run.
#include <windows.h>

#include <shlobj.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE stop_event = nullptr;

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  SetServiceStatus(status_handle, &status);
}

DWORD WINAPI handle_control(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    SetEvent(stop_event);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  status_handle = RegisterServiceCtrlHandlerExW(L"Hoplark", handle_control, nullptr);
  if (!status_handle || !stop_event) return;
  report(SERVICE_RUNNING);
  WaitForSingleObject(stop_event, INFINITE);
  report(SERVICE_STOPPED);
}

bool running_as_system() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(TOKEN_USER) BYTE buffer[512];
  DWORD size = 0;
  bool system = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid);
  CloseHandle(token);
  return system;
}

// Appends a line to ProgramData\hoplark-stand-in.txt, which the tests read.
void note_run(const char* line) {
  PWSTR data = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &data))) {
    std::wstring path = std::wstring(data) + L"\\hoplark-stand-in.txt";
    if (FILE* f = _wfopen(path.c_str(), L"ab")) {
      std::fprintf(f, "%s\n", line);
      std::fclose(f);
    }
  }
  CoTaskMemFree(data);
}

int forget_everything() {
  int exit_code = running_as_system() ? 0 : 3;
  note_run(exit_code == 0 ? "forget-everything exit 0" : "forget-everything exit 3");
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg == "--service") {
    wchar_t name[] = L"Hoplark";
    SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  if (arg == "--forget-everything") return forget_everything();
  if (argc == 1) {
    // Started with no argument, as the installer opens the program.
    note_run("opened");
    return 0;
  }
  return 2;
}
