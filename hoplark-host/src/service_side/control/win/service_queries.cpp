/*
 * Answers questions about the installed service by opening the local service control manager, then
 * the service, then querying it. Each function wraps the handles it opens in ServiceHandle, so
 * they close on every return path. Failures come back as an empty value or false, except in
 * open_service (an HRESULT) and installed_exe_path (a text).
 */
#include "control/win/service_queries.h"

#include <shlobj.h>

#include "base/error.h"
#include "base/win/handles.h"

namespace hoplark::host::win {

std::expected<SC_HANDLE, std::uint32_t> open_service(SC_HANDLE manager, DWORD access) {
  SC_HANDLE service = OpenServiceW(manager, kServiceName, access);
  // The last error is read right after the failing call, before anything else can overwrite it.
  if (service == nullptr) return std::unexpected(hoplark::win::last_hresult());
  return service;
}

std::optional<std::uint32_t> service_process_id() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return std::nullopt;
  auto opened = open_service(manager.get(), SERVICE_QUERY_STATUS);
  if (!opened) return std::nullopt;
  ServiceHandle service(*opened);
  SERVICE_STATUS_PROCESS status{};
  static_assert(sizeof status == 36);
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return std::nullopt;
  }
  return status.dwProcessId;
}

bool service_is_installed() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return false;
  auto opened = open_service(manager.get(), SERVICE_QUERY_STATUS);
  if (!opened) return false;
  // Wrapping the handle only closes it; that the open succeeded is the whole answer.
  ServiceHandle service(*opened);
  return true;
}

std::expected<std::filesystem::path, std::string> installed_exe_path() {
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &folder);
  if (FAILED(hr)) {
    // The folder string is freed even on failure, as the shell API asks of its caller.
    CoTaskMemFree(folder);
    return std::unexpected("Program Files could not be found (" + hex_code(static_cast<std::uint32_t>(hr)) + ")");
  }
  std::filesystem::path path(folder);
  // The path already holds its own copy of the folder, so the string can be freed before it is
  // used.
  CoTaskMemFree(folder);
  return path / L"Hoplark" / L"Hoplark.exe";
}

}  // namespace hoplark::host::win
