// Questions other roles ask about the installed service "Hoplark": each
// connects to the local service control manager and closes what it opened.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace hoplark::host::win {

inline constexpr const wchar_t* kServiceName = L"Hoplark";

// A service control manager handle, closed when dropped (failures ignored).
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The service opened with `access` through `manager`; the failure's HRESULT.
std::expected<SC_HANDLE, std::uint32_t> open_service(SC_HANDLE manager, DWORD access);

// The running service's process id, 0 while it is not running; none when it
// cannot be queried (not installed among others).
std::optional<std::uint32_t> service_process_id();

// True when the service control manager knows the service.
bool service_is_installed();

// Program Files joined with "Hoplark\Hoplark.exe", whether or not it exists.
std::expected<std::filesystem::path, std::string> installed_exe_path();

}  // namespace hoplark::host::win
