/*
 * Answers the elevation probe on Windows by reading the TokenElevation field of a process token.
 * The token comes either from this process's pseudo handle or from a handle opened by pid with
 * limited query rights. Each failing step returns the last error as an HRESULT code in its
 * message.
 */
#include "elevation/win/elevation.h"

#include <fmt/format.h>

#include "base/win/handles.h"
#include "elevation/elevation.h"

namespace hoplark::host {

namespace win {

using hoplark::win::last_hresult;
using hoplark::win::OwnedHandle;

Result<bool> token_is_elevated(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
    return fail(fmt::format("OpenProcessToken failed ({})", hex_code(last_hresult())));
  }
  // Held by OwnedHandle for the rest of the call, while the raw handle is what GetTokenInformation
  // is given.
  OwnedHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(raw, TokenElevation, &elevation, sizeof elevation, &size)) {
    return fail(fmt::format("GetTokenInformation failed ({})", hex_code(last_hresult())));
  }
  return elevation.TokenIsElevated != 0;
}

Result<bool> open_process_token_elevation(std::uint32_t pid) {
  HANDLE raw = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (raw == nullptr) return fail(fmt::format("OpenProcess failed ({})", hex_code(last_hresult())));
  OwnedHandle process(raw);
  return token_is_elevated(raw);
}

namespace {

class WinProcessFacts final : public ProcessFacts {
 public:
  Result<bool> self_elevated() const override { return token_is_elevated(GetCurrentProcess()); }
  std::optional<std::uint32_t> foreground_process() const override {
    HWND window = GetForegroundWindow();
    if (window == nullptr) return std::nullopt;
    DWORD pid = 0;
    // A failed lookup leaves pid at 0, which is reported as no process in front, just like a
    // missing window.
    GetWindowThreadProcessId(window, &pid);
    if (pid == 0) return std::nullopt;
    return pid;
  }
  Result<bool> process_elevated(std::uint32_t pid) const override { return open_process_token_elevation(pid); }
};

}  // namespace

}  // namespace win

std::shared_ptr<const ProcessFacts> system_process_facts() {
  // One facts object is built on first use and shared by every caller; C++ makes initialising a
  // function-local static thread-safe.
  static const auto facts = std::make_shared<const win::WinProcessFacts>();
  return facts;
}

}  // namespace hoplark::host
